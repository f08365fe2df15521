// quorletfs-img compare and measure on hand-made volumes and raw images:
// compare's verdicts, messages and exit statuses, and measure's figures
// against what a convert then really writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>

#include "support.h"

namespace {

constexpr int64_t BLOCK = 4096;
constexpr off_t GIB = off_t{1} << 30;
constexpr off_t HUGE = off_t{1} << 43;

// The blocks that the images below hold: three neighbours, one across the
// first index window of convert (131072 entries), and the last of the volume.
const std::vector<int64_t> BLOCKS = {0, 1, 2, 100, 131075, 262143};

std::string block_bytes(int64_t block) { return test::random_bytes(BLOCK, static_cast<uint64_t>(block) + 1); }

// A 1 GiB sparse raw image that holds BLOCKS, and whatever else is written
// into it.
void write_raw(const std::string &path, off_t length = GIB) {
    test::write_sparse(path, length);
    for (int64_t block : BLOCKS)
        if (block * BLOCK < length)
            test::write_at(path, block_bytes(block).substr(0, static_cast<size_t>(length - block * BLOCK)),
                           block * BLOCK);
}

// A volume that serves what write_raw writes, its slots in reverse order, an
// all-zero block (50) stored, and an unused slot (the last, a hole).
void write_volume(const std::string &index, const std::string &data) {
    std::vector<int64_t> entries(static_cast<size_t>(BLOCKS.back()) + 1, 0);
    std::string slots(BLOCK, '\0');  // slot 0
    for (auto block = BLOCKS.rbegin(); block != BLOCKS.rend(); ++block) {
        entries[static_cast<size_t>(*block)] = static_cast<int64_t>(slots.size());
        slots += block_bytes(*block);
    }
    entries[50] = static_cast<int64_t>(slots.size());
    slots += std::string(BLOCK, '\0');
    test::write_file(index, test::encode_entries(entries));
    test::write_file(data, slots);
    ASSERT_EQ(truncate(data.c_str(), static_cast<off_t>(slots.size()) + BLOCK), 0);
}

class ImgCompareTest : public ::testing::Test {
   protected:
    void SetUp() override {
        write_volume(dir_ / "v.idx", dir_ / "v.dat");
        // The same blocks in served-file order, nothing else.
        std::vector<int64_t> entries(static_cast<size_t>(BLOCKS.back()) + 1, 0);
        std::string slots(BLOCK, '\0');
        for (int64_t block : BLOCKS) {
            entries[static_cast<size_t>(block)] = static_cast<int64_t>(slots.size());
            slots += block_bytes(block);
        }
        test::write_file(dir_ / "w.idx", test::encode_entries(entries));
        test::write_file(dir_ / "w.dat", slots);
        write_raw(dir_ / "same.img");
        write_raw(dir_ / "byte.img");
        test::write_at(dir_ / "byte.img", "!", 100 * BLOCK + 1000);
        write_raw(dir_ / "extra.img");
        test::write_at(dir_ / "extra.img", "?", 60 * BLOCK + 5);
        write_raw(dir_ / "zeros.img");
        test::write_at(dir_ / "zeros.img", std::string(BLOCK, '\0'), 70 * BLOCK);
        write_raw(dir_ / "short.img", 1 << 20);
        write_raw(dir_ / "head.img", 2 << 20);
        // 8 TiB, all hole past the volume but one byte near its end: walked
        // a chunk at a time instead of skipped, it takes minutes.
        write_raw(dir_ / "huge.img", HUGE);
        test::write_at(dir_ / "huge.img", "x", HUGE - 100);
        test::write_sparse(dir_ / "empty.img", GIB);
        // Block 5's entry is corrupt: the server fails to read it.
        test::write_file(dir_ / "c.idx", test::encode_entries({0, 0, 0, 0, 0, 4096 + 12}));
        test::write_file(dir_ / "c.dat", std::string(2 * BLOCK, 'c'));
        // Block 3's slot lies 8 TiB past the end of its data file, which
        // the server reads as zeros.
        test::write_file(dir_ / "p.idx", test::encode_entries({0, 0, 0, int64_t{1} << 43}));
        test::write_file(dir_ / "p.dat", std::string(2 * BLOCK, '\0'));
    }

    std::string path(const std::string &name) const { return dir_ / name; }
    test::TempDir dir_;
};

TEST_F(ImgCompareTest, ComparesVolumesAndRawImages) {
    struct Case {
        const char *name;
        std::vector<std::string> args;  // options, and the names of files in dir_
        int status;
        std::string out;
        std::string err = "";  // must appear on standard error
    };
    const std::string identical = "Images are identical.\n";
    // clang-format off
    const std::vector<Case> cases = {
        {"volume and raw image", {"v.idx", "v.dat", "same.img"}, 0, identical},
        {"raw image first, by -f", {"-f", "raw", "same.img", "v.idx", "v.dat"}, 0, identical},
        {"raw image first, by -F", {"-F", "quorlet", "same.img", "v.idx", "v.dat"}, 0, identical},
        {"two volumes, different slots", {"v.idx", "v.dat", "w.idx", "w.dat"}, 0, identical},
        {"two raw images", {"same.img", "zeros.img"}, 0, identical},
        {"the first sector that differs", {"v.idx", "v.dat", "byte.img"}, 1,
         "Content mismatch at offset 410112!\n"},
        {"bytes where the volume stores nothing", {"w.idx", "w.dat", "extra.img"}, 1,
         "Content mismatch at offset 245760!\n"},
        {"raw bytes where the other raw image has a hole", {"extra.img", "same.img"}, 1,
         "Content mismatch at offset 245760!\n"},
        {"strict: a stored zero block against a hole", {"-s", "v.idx", "v.dat", "same.img"}, 1,
         "Strict mode: Offset 204800 block status mismatch!\n"},
        {"strict: raw data against a hole", {"-s", "zeros.img", "same.img"}, 1,
         "Strict mode: Offset 286720 block status mismatch!\n"},
        {"strict: the same blocks stored", {"-s", "w.idx", "w.dat", "same.img"}, 0, identical},
        {"a shorter raw image", {"v.idx", "v.dat", "short.img"}, 1,
         "Warning: Image size mismatch!\nContent mismatch at offset 536883200!\n"},
        {"strict: a shorter raw image", {"-s", "v.idx", "v.dat", "short.img"}, 1,
         "Strict mode: Image size mismatch!\n"},
        {"a longer image whose rest reads as zeros", {"short.img", "head.img"}, 0,
         "Warning: Image size mismatch!\n" + identical},
        {"an 8 TiB raw image", {"-f", "quorlet", "-F", "raw", "v.idx", "v.dat", "huge.img"}, 1,
         "Warning: Image size mismatch!\nContent mismatch at offset " + std::to_string(HUGE - 512) + "!\n"},
        {"quiet", {"-q", "v.idx", "v.dat", "byte.img"}, 1, ""},
        {"quiet, identical", {"-q", "v.idx", "v.dat", "same.img"}, 0, ""},
        {"progress", {"-p", "v.idx", "v.dat", "same.img"}, 0, identical, "100%"},
        {"a corrupt entry", {"c.idx", "c.dat", "empty.img"}, 2, "", "block 5 has a corrupt entry"},
        {"a slot past the data file's end", {"p.idx", "p.dat", "empty.img"}, 0, identical},
        {"a raw image first, without -f", {"same.img", "v.idx", "v.dat"}, 2, "",
         "-f raw says the raw image comes first"},
        {"a missing file", {"v.idx", "v.dat", "missing.img"}, 2, "", "missing.img"},
        {"-p with -q", {"-p", "-q", "v.idx", "v.dat", "same.img"}, 2, "", "-p"},
        {"an unknown format", {"-f", "qcow2", "same.img", "same.img"}, 2, "", "qcow2"},
        {"formats that do not fit the files", {"-f", "raw", "-F", "raw", "v.idx", "v.dat", "same.img"}, 2, "",
         "expects IMAGE and then IMAGE"},
        {"one file", {"same.img"}, 2, "", "expects two images"},
        {"an unknown option", {"-x", "same.img", "same.img"}, 2, "", "-x"},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"compare"};
        for (const std::string &arg : c.args)
            args.push_back(arg[0] != '-' && arg.find('.') != std::string::npos ? path(arg) : arg);
        test::Result result = test::img(args);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_EQ(result.out, c.out);
        EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
        if (c.status < 2 && c.err.empty()) {
            EXPECT_EQ(result.err, "");
        }
    }
}

// A volume that a server holds is refused (status 2) unless -U says to read
// it anyway.
TEST_F(ImgCompareTest, ReadsAServedVolumeOnlyWithForceShare) {
    int fd = ::open(path("v.dat").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    test::Defer close_fd([fd] { close(fd); });
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    test::Result locked = test::img({"compare", path("v.idx"), path("v.dat"), path("same.img")});
    EXPECT_EQ(locked.status, 2);
    EXPECT_NE(locked.err.find("is in use by a running quorletfs"), std::string::npos) << locked.err;
    test::Result shared = test::img({"compare", "-U", path("v.idx"), path("v.dat"), path("same.img")});
    EXPECT_EQ(shared.status, 0) << shared.err;
    EXPECT_NE(shared.err.find("warning: -U reads without the lock"), std::string::npos) << shared.err;
}

off_t disk_size(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return -1;
    return static_cast<off_t>(st.st_blocks) * 512;
}

// The number after "key": in a one-line JSON object, or -1.
int64_t json_number(const std::string &json, const std::string &key) {
    size_t at = json.find("\"" + key + "\": ");
    if (at == std::string::npos) return -1;
    return std::stoll(json.substr(at + key.size() + 4));
}

// What measure predicts is what convert writes: the lengths of the new
// files, and (on a file system of 4 KiB blocks that keeps holes, as ext4 and
// tmpfs do) the space they take; for a volume, the space a compaction saves.
// --exact reads the blocks and leaves out those of zeros, as convert does;
// by default the index and the file system's holes alone say what is
// stored, so each stored block of zeros (v.dat's block 50, zeros.img's
// three written blocks of zeros) adds a block to what convert writes.
TEST_F(ImgCompareTest, MeasureForetellsWhatConvertWrites) {
    test::write_sparse(path("tail.img"), 10000);  // a partial last block
    test::write_at(path("tail.img"), "t", 9000);
    test::write_file(path("run.img"), test::random_bytes(1000 * BLOCK, 9));  // 1000 blocks: 2 index pages
    test::write_sparse(path("zeros.img"), GIB);
    test::write_at(path("zeros.img"), std::string(3 * BLOCK, '\0'), 8 * BLOCK);
    test::write_at(path("zeros.img"), "z", 11 * BLOCK);
    struct Source {
        std::vector<std::string> files;
        int64_t blocks;  // not all zeros
        int64_t zeros;   // stored, and all zeros
    };
    const std::vector<Source> sources = {
        {{"same.img"}, 6, 0},   {{"empty.img"}, 0, 0}, {{"tail.img"}, 1, 0},
        {{"run.img"}, 1000, 0}, {{"zeros.img"}, 1, 3}, {{"v.idx", "v.dat"}, 6, 1},
    };
    for (bool exact : {true, false})
        for (const Source &source : sources) {
            SCOPED_TRACE(source.files[0] + (exact ? " --exact" : ""));
            std::vector<std::string> files;
            for (const std::string &file : source.files) files.push_back(path(file));
            bool volume = files.size() == 2;
            const int64_t zeros = exact ? 0 : source.zeros;

            std::vector<std::string> args = {"measure", "--output=json", "-O", "quorlet"};
            if (exact) args.push_back("--exact");
            args.insert(args.end(), files.begin(), files.end());
            test::Result quorlet = test::img(args);
            ASSERT_EQ(quorlet.status, 0) << quorlet.err;
            EXPECT_EQ(json_number(quorlet.out, "blocks_stored"), source.blocks + zeros) << quorlet.out;
            EXPECT_EQ(json_number(quorlet.out, "fully-allocated"), GIB + 2 * 1024 * 1024);
            args = {"convert", "-O", "quorlet"};
            args.insert(args.end(), files.begin(), files.end());
            args.insert(args.end(), {path("n.idx"), path("n.dat")});
            ASSERT_EQ(test::img(args).status, 0);
            // The stored zeros share index pages with written blocks, and
            // none lies past the last of them.
            EXPECT_EQ(json_number(quorlet.out, "index_length"), test::file_size(path("n.idx")));
            EXPECT_EQ(json_number(quorlet.out, "data_length"), test::file_size(path("n.dat")) + zeros * BLOCK);
            const off_t written = disk_size(path("n.idx")) + disk_size(path("n.dat"));
            EXPECT_EQ(json_number(quorlet.out, "required"), written + zeros * BLOCK);
            if (volume) {
                const off_t now = disk_size(files[0]) + disk_size(files[1]);
                EXPECT_EQ(json_number(quorlet.out, "disk_size"), now);
                EXPECT_EQ(json_number(quorlet.out, "compaction_saves"), now - written - zeros * BLOCK);
                EXPECT_GT(now - written, 0);
            } else {
                EXPECT_EQ(quorlet.out.find("compaction_saves"), std::string::npos) << quorlet.out;
            }

            args = {"measure", "--json"};  // -O raw is the default
            if (exact) args.push_back("--exact");
            args.insert(args.end(), files.begin(), files.end());
            test::Result raw = test::img(args);
            ASSERT_EQ(raw.status, 0) << raw.err;
            EXPECT_EQ(json_number(raw.out, "fully-allocated"), GIB);
            EXPECT_EQ(json_number(raw.out, "image_length"), GIB);
            args = {"convert"};
            args.insert(args.end(), files.begin(), files.end());
            args.push_back(path("n.img"));
            ASSERT_EQ(test::img(args).status, 0);
            EXPECT_EQ(json_number(raw.out, "required"), disk_size(path("n.img")) + zeros * BLOCK);
            for (const char *name : {"n.idx", "n.dat", "n.img"}) unlink(path(name).c_str());
        }
}

// The blocks of a raw image that its stretches of data touch, as
// SEEK_DATA and SEEK_HOLE find them: what measure counts by default.
int64_t blocks_seeking_finds(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << path;
    struct stat st {};
    fstat(fd, &st);
    int64_t blocks = 0, last = -1;
    for (off_t at = 0; at < st.st_size;) {
        const off_t data = lseek(fd, at, SEEK_DATA);
        if (data < 0) break;
        at = std::min(lseek(fd, data, SEEK_HOLE), st.st_size);
        for (int64_t block = std::max<int64_t>(data / BLOCK, last + 1); block < (at + BLOCK - 1) / BLOCK; block++)
            blocks++, last = block;
    }
    close(fd);
    return blocks;
}

// Raw images written without a sync, so that some of their data has no
// extent yet, in dir; measure on each must count what seeking finds.
void expect_measure_counts_what_seeking_finds(const std::string &dir) {
    struct Image {
        std::string name;
        std::function<void(int fd)> write;
        int64_t at_least;  // blocks that seeking must find, whatever the file system
    };
    const auto put = [](int fd, int64_t block) {
        ASSERT_EQ(pwrite(fd, block_bytes(block).data(), BLOCK, block * BLOCK), BLOCK);
    };
    const std::vector<Image> images = {
        {"unsynced", [&](int fd) { put(fd, 3), put(fd, 4), put(fd, 100); }, 3},
        // A write into a preallocated extent, not yet written back: the
        // extent map calls it unwritten until it is.
        {"preallocated",
         [&](int fd) {
             ASSERT_EQ(fallocate(fd, 0, 200 * BLOCK, 64 * BLOCK), 0);
             put(fd, 210);
         },
         1},
        // A partial last block, and space kept beyond the end.
        {"tail",
         [&](int fd) {
             ASSERT_EQ(ftruncate(fd, 10000), 0);
             ASSERT_EQ(pwrite(fd, "t", 1, 9000), 1);
             ASSERT_EQ(fallocate(fd, FALLOC_FL_KEEP_SIZE, 4 * BLOCK, 16 * BLOCK), 0);
         },
         1},
    };
    for (const Image &image : images) {
        SCOPED_TRACE(image.name);
        const std::string path = dir + "/" + image.name + ".img";
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        if (image.name != "tail") {
            ASSERT_EQ(ftruncate(fd, GIB), 0);
        }
        image.write(fd);
        close(fd);
        const int64_t expected = blocks_seeking_finds(path);
        EXPECT_GE(expected, image.at_least);
        test::Result result = test::img({"measure", "--output=json", "-O", "quorlet", path});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(json_number(result.out, "blocks_stored"), expected) << result.out;
        unlink(path.c_str());
    }
}

// measure reads a raw image's extent map, hundreds of stretches a call,
// where its file system keeps one, and seeks where it does not (tmpfs).
TEST(ImgMeasureTest, CountsWhatSeekingFinds) {
    test::TempDir dir;
    expect_measure_counts_what_seeking_finds(dir.path());
    // More stretches than one call of the map returns.
    test::write_sparse(dir / "many.img", GIB);
    const int fd = open((dir / "many.img").c_str(), O_WRONLY);
    for (int64_t block = 0; block < 3000; block += 2)
        ASSERT_EQ(pwrite(fd, block_bytes(block).data(), BLOCK, block * BLOCK), BLOCK);
    close(fd);
    test::Result many = test::img({"measure", "--output=json", "-O", "quorlet", dir / "many.img"});
    EXPECT_EQ(json_number(many.out, "blocks_stored"), 1500) << many.out << many.err;
}

TEST(ImgMeasureTest, CountsWhatSeekingFindsOnTmpfs) {
    QUORLET_REQUIRE_ROOT("a tmpfs");
    test::TempDir dir;
    test::SmallDisk disk(dir / "tmpfs");
    expect_measure_counts_what_seeking_finds(dir / "tmpfs");
}

TEST(ImgMeasureTest, SizesAndRefusals) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;  // how the output begins
    };
    // clang-format off
    const std::vector<Case> cases = {
        {{"--size", "1G", "-O", "quorlet"}, 0, "required size: 0\nfully allocated size: 1075838976\n"},
        {{"--size", "1g", "--output=json"}, 0, R"({"required": 0, "fully-allocated": 1073741824, )"},
        // A volume has no size but 1 GiB.
        {{"--size", "4097", "-O", "quorlet"}, 1, ""},
        {{"--size", "1K", "-O", "raw"}, 1, ""},
        {{"--size", "2G"}, 1, ""},
        {{"--size", "12Q"}, 1, ""},
        {{"--size", "G"}, 1, ""},
        {{"--size", "1M", "x.img"}, 1, ""},
        {{"--size", "1G", "--exact"}, 1, ""},  // nothing to read
        {{"-O", "qcow2", "--size", "1M"}, 1, ""},
        {{}, 1, ""},
        {{"-f", "quorlet", "x.img"}, 1, ""},
    };
    // clang-format on
    for (const Case &c : cases) {
        std::vector<std::string> args = {"measure"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        test::Result result = test::img(args);
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_EQ(result.out.rfind(c.out, 0), 0u) << result.out;
        if (c.status != 0) {
            EXPECT_NE(result.err.find("quorletfs-img"), std::string::npos) << result.err;
        }
    }
    test::TempDir dir;
    test::write_sparse(dir / "big.img", GIB + BLOCK);
    test::Result big = test::img({"measure", dir / "big.img"});
    EXPECT_EQ(big.status, 1);
    EXPECT_NE(big.err.find("larger than the 1073741824-byte volume"), std::string::npos) << big.err;
}

}  // namespace
