// quorletfs-img sparsify on volumes built here: raw disks made with mke2fs
// -d, debugfs, mkswap and sfdisk, converted in. Each result is checked
// against the input's bitmaps as dumpe2fs reads them, block by block, and
// with e2fsck and debugfs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

#include "support.h"

namespace {

constexpr off_t BLOCK = 4096;
constexpr off_t VOLUME = off_t{1} << 30;
constexpr off_t MIB = 1 << 20;

enum class Content {
    ext4,             // files written, one deleted
    ext2,             // the same without a journal
    dirty_journal,    // ext4 whose journal needs recovery
    errors,           // ext4 marked as having errors
    unknown_feature,  // ext4 with an incompatible feature libext2fs lacks
    unclean,          // ext2 whose state says it was not cleanly unmounted
    swap,             // mkswap: another filesystem
    random,           // random bytes, one stored block of zeros among them
    extended,         // an MBR extended partition, holding logical ones
};

struct Part {
    off_t start, length;  // bytes; start need not be a multiple of 4096
    Content content;
    int block_size = 4096;   // of an ext filesystem
    off_t table_length = 0;  // in the partition table, when not length
    int cluster_size = 0;    // bigalloc, when not 0
};

struct Case {
    const char *name;
    const char *table;  // "dos", "gpt", or "" for a bare volume
    std::vector<Part> parts;
    std::string refusal = "";  // in the message when refused
};

// clang-format off
const Case CASES[] = {
    {"bare ext4 after deleting files", "", {{0, VOLUME, Content::ext4}}},
    {"MBR: two ext4, one at an unaligned start, and random data between", "dos",
     {{MIB, 40 * MIB, Content::ext4, 1024}, {41 * MIB, MIB, Content::random},
      {42 * MIB + 512, 48 * MIB, Content::ext4, 4096}}},
    {"GPT: ext4 with 2 KiB blocks at an unaligned start, and swap", "gpt",
     {{MIB + 1024, 40 * MIB, Content::ext4, 2048}, {64 * MIB, 8 * MIB, Content::swap}}},
    {"ext2 without a journal, 1 KiB blocks, data beyond it", "",
     {{0, 48 * MIB, Content::ext2, 1024}, {512 * MIB, MIB, Content::random}}},
    {"MBR: logical partitions in an extended one", "dos",
     {{MIB, 16 * MIB, Content::ext4}, {18 * MIB, 60 * MIB, Content::extended},
      {19 * MIB, 16 * MIB, Content::ext4, 1024}, {37 * MIB, 16 * MIB, Content::ext4, 2048}}},
    {"bigalloc ext4, 16 KiB clusters", "", {{0, VOLUME, Content::ext4, 4096, 0, 16384}}},
    {"GPT: bigalloc with 1 KiB blocks and 16 KiB clusters at an unaligned start, and random data", "gpt",
     {{MIB + 3072, 40 * MIB, Content::ext4, 1024, 0, 16384}, {48 * MIB, MIB, Content::random}}},
    {"random data", "", {{0, 3 * MIB, Content::random}}},
    {"empty volume", "", {}},
    {"a journal that needs recovery", "", {{0, 32 * MIB, Content::dirty_journal}},
     "has a journal that needs recovery; run e2fsck on it first"},
    {"marked as having errors", "dos", {{MIB, 32 * MIB, Content::errors}},
     "is marked as having errors; run e2fsck on it first"},
    {"a feature libext2fs cannot open", "", {{0, 32 * MIB, Content::unknown_feature}},
     "has a feature that libext2fs cannot open"},
    {"ext2 not cleanly unmounted", "gpt", {{MIB, 32 * MIB, Content::unclean, 1024}},
     "was not cleanly unmounted; run e2fsck on it first"},
    {"a filesystem larger than its partition", "dos", {{MIB, 32 * MIB, Content::ext4, 4096, 16 * MIB}},
     "is larger than its partition"},
};
// clang-format on

bool is_ext(Content content) {
    return content != Content::swap && content != Content::random && content != Content::extended;
}

// The deleted file's blocks are free but hold its bytes, as after rm.
const std::string KEPT_FILE = test::random_bytes(3 * MIB + 1000, 11);
const std::string DELETED_FILE = test::random_bytes(5 * MIB, 12);

void must(const std::vector<std::string> &argv) {
    test::Result result = test::run(argv);
    ASSERT_EQ(result.status, 0) << argv[0] << ": " << result.out << result.err;
}

void debugfs_write(const std::string &image, const std::string &request) {
    must({"debugfs", "-w", "-R", request, image});
}

void make_part(const test::TempDir &dir, const Part &part, const std::string &image) {
    if (part.content == Content::random) {
        test::write_sparse(image, part.length);
        test::write_at(image, test::random_bytes(static_cast<size_t>(part.length), 21), 0);
        return;
    }
    test::write_sparse(image, part.length);
    if (part.content == Content::swap) {
        must({"mkswap", "-q", image});
        return;
    }
    std::filesystem::create_directories(dir / "files");
    test::write_file(dir / "files/kept", KEPT_FILE);
    test::write_file(dir / "files/deleted", DELETED_FILE);
    const char *type = part.content == Content::ext2 || part.content == Content::unclean ? "ext2" : "ext4";
    std::vector<std::string> mke2fs = {"mke2fs", "-q", "-F", "-t", type, "-b", std::to_string(part.block_size)};
    if (part.cluster_size != 0)
        mke2fs.insert(mke2fs.end(), {"-O", "bigalloc", "-C", std::to_string(part.cluster_size)});
    mke2fs.insert(mke2fs.end(), {"-d", dir / "files", image});
    must(mke2fs);
    debugfs_write(image, "rm /deleted");
    if (part.content == Content::dirty_journal) debugfs_write(image, "feature needs_recovery");
    if (part.content == Content::errors) debugfs_write(image, "ssv state 3");
    if (part.content == Content::unclean) debugfs_write(image, "ssv state 0");
    // dirdata: an incompatible feature that libext2fs does not support.
    if (part.content == Content::unknown_feature) debugfs_write(image, "feature dirdata");
}

// Builds the raw disk of a case, partition images beside it.
void make_disk(const test::TempDir &dir, const Case &c) {
    test::write_sparse(dir / "disk.img", VOLUME);
    if (*c.table != '\0') {
        std::string script = std::string("label: ") + c.table + "\n";
        for (const Part &part : c.parts)
            script += "start=" + std::to_string(part.start / 512) +
                      ", size=" + std::to_string((part.table_length != 0 ? part.table_length : part.length) / 512) +
                      (part.content == Content::extended ? ", type=5\n" : "\n");
        test::write_file(dir / "table", script);
        must({"sh", "-c", "sfdisk -q --no-reread --no-tell-kernel \"$1\" < \"$2\"", "sh", dir / "disk.img",
              dir / "table"});
    }
    for (size_t i = 0; i < c.parts.size(); i++) {
        const Part &part = c.parts[i];
        if (part.content == Content::extended) continue;
        std::string image = dir / ("part" + std::to_string(i) + ".img");
        make_part(dir, part, image);
        must({"dd", "if=" + image, "of=" + dir / "disk.img", "bs=64K", "oflag=seek_bytes",
              "seek=" + std::to_string(part.start), "conv=notrunc,sparse", "status=none"});
    }
}

// The free blocks of an ext filesystem image, as dumpe2fs reads its bitmaps:
// free[b] for filesystem block b, and the blocks before the first data
// block (in no bitmap) marked used. With bigalloc dumpe2fs prints each free
// range from the first block of its first cluster to the first block of its
// last one, so a range ends a cluster's worth of blocks later than printed.
// The ranges read must add up to the superblock's count of free blocks.
std::vector<bool> free_blocks(const std::string &image, int *block_size) {
    test::Result dump = test::run({"dumpe2fs", image});
    EXPECT_EQ(dump.status, 0) << dump.err;
    std::istringstream lines(dump.out);
    std::string line;
    std::vector<bool> free;
    size_t cluster_size = 0;  // printed only with bigalloc
    long counted = -1;
    while (std::getline(lines, line)) {
        if (line.rfind("Free blocks:", 0) == 0) counted = std::stol(line.substr(12));
        if (line.rfind("Block size:", 0) == 0) *block_size = std::stoi(line.substr(11));
        if (line.rfind("Cluster size:", 0) == 0) cluster_size = std::stoul(line.substr(13));
        if (line.rfind("Block count:", 0) == 0) free.assign(std::stoul(line.substr(12)), false);
        if (line.rfind("  Free blocks: ", 0) != 0) continue;
        std::istringstream ranges(line.substr(15));
        std::string range;
        while (std::getline(ranges, range, ',')) {
            if (range.find_first_of("0123456789") == std::string::npos) continue;
            size_t dash = range.find('-');
            size_t low = std::stoul(range), high = dash == std::string::npos ? low : std::stoul(range.substr(dash + 1));
            if (cluster_size != 0)
                high = std::min(high + cluster_size / static_cast<size_t>(*block_size), free.size()) - 1;
            for (size_t b = low; b <= high; b++) free.at(b) = true;
        }
    }
    EXPECT_FALSE(free.empty()) << dump.out.substr(0, 500);
    EXPECT_EQ(std::count(free.begin(), free.end(), true), counted) << image;
    return free;
}

// The blocks of the served file that sparsify may leave out: wholly inside
// an ext filesystem, all of whose blocks there are free.
std::vector<bool> expected_unused(const test::TempDir &dir, const Case &c) {
    std::vector<bool> unused(VOLUME / BLOCK, false);
    for (size_t i = 0; i < c.parts.size(); i++) {
        const Part &part = c.parts[i];
        if (!is_ext(part.content)) continue;
        int block_size = 0;
        std::vector<bool> free = free_blocks(dir / ("part" + std::to_string(i) + ".img"), &block_size);
        const off_t end = part.start + static_cast<off_t>(free.size()) * block_size;
        for (off_t v = (part.start + BLOCK - 1) / BLOCK; (v + 1) * BLOCK <= end; v++) {
            bool all_free = true;
            for (off_t b = (v * BLOCK - part.start) / block_size; b <= ((v + 1) * BLOCK - 1 - part.start) / block_size;
                 b++)
                all_free = all_free && free[static_cast<size_t>(b)];
            unused[static_cast<size_t>(v)] = all_free;
        }
    }
    return unused;
}

std::string json_number(const std::string &json, const std::string &key) {
    size_t at = json.rfind("\"" + key + "\": ");
    if (at == std::string::npos) return "";
    at += key.size() + 4;
    return json.substr(at, json.find_first_of(",}", at) - at);
}

// How GoogleTest names a case in its messages.
void PrintTo(const Case &c, std::ostream *out) { *out << c.name; }

class ImgSparsifyVolumes : public ::testing::TestWithParam<Case> {};

TEST_P(ImgSparsifyVolumes, KeepEveryUsedBlockAndLeaveOutTheFreeOnes) {
    const Case &c = GetParam();
    test::TempDir dir;
    make_disk(dir, c);
    // -f raw: a disk whose first MiB holds only a partition table can
    // pass for an index.
    ASSERT_EQ(
        test::img({"convert", "-f", "raw", "-O", "quorlet", dir / "disk.img", dir / "v.idx", dir / "v.dat"}).status, 0);
    // A block the guest wrote as zeros stays stored until sparsify.
    for (const Part &part : c.parts)
        if (part.content == Content::random) {
            test::ServedBlocks volume(dir / "v.idx", dir / "v.dat");
            size_t block = static_cast<size_t>(part.start / BLOCK + 3);
            ASSERT_TRUE(volume.stored(block));
            test::write_at(dir / "v.dat", std::string(BLOCK, '\0'), volume.entries[block]);
        }
    const std::string index_before = test::read_file(dir / "v.idx"), data_before = test::read_file(dir / "v.dat");

    test::Result result =
        test::img({"sparsify", "--output=json", dir / "v.idx", dir / "v.dat", dir / "n.idx", dir / "n.dat"});
    EXPECT_EQ(test::read_file(dir / "v.idx"), index_before);
    EXPECT_EQ(test::read_file(dir / "v.dat"), data_before);
    if (!c.refusal.empty()) {
        EXPECT_EQ(result.status, 1) << result.out;
        EXPECT_NE(result.err.find(c.refusal), std::string::npos) << result.err;
        EXPECT_FALSE(test::file_exists(dir / "n.idx"));
        EXPECT_FALSE(test::file_exists(dir / "n.dat"));
        // In place too, nothing is written.
        EXPECT_EQ(test::img({"sparsify", "-q", dir / "v.idx", dir / "v.dat"}).status, 1);
        EXPECT_EQ(test::read_file(dir / "v.idx"), index_before);
        EXPECT_EQ(test::read_file(dir / "v.dat"), data_before);
        return;
    }
    ASSERT_EQ(result.status, 0) << result.err;

    // Block by block: what a filesystem uses, and everything outside
    // one, as it was; what the bitmaps call free, zeros.
    std::vector<bool> unused = expected_unused(dir, c);
    test::ServedBlocks in(dir / "v.idx", dir / "v.dat"), out(dir / "n.idx", dir / "n.dat");
    const std::string zeros(BLOCK, '\0');
    size_t kept = 0, free = 0, zero = 0, wrong = 0;
    for (size_t block = 0; block < unused.size(); block++) {
        // Neither stores it: zeros on both sides.
        if (!in.stored(block) && !out.stored(block)) continue;
        std::string before = in.block(block);
        std::string expected = unused[block] ? zeros : before;
        if (out.block(block) != expected && wrong++ < 5) ADD_FAILURE() << "block " << block;
        if (in.stored(block)) (unused[block] ? free : before == zeros ? zero : kept)++;
        EXPECT_EQ(out.stored(block), expected != zeros) << "block " << block;
    }
    EXPECT_EQ(test::file_size(dir / "n.dat"), kept == 0 ? 0 : static_cast<off_t>(kept + 1) * BLOCK);
    EXPECT_EQ(json_number(result.out, "blocks_kept"), std::to_string(kept)) << result.out;
    EXPECT_EQ(json_number(result.out, "dropped_free"), std::to_string(free)) << result.out;
    EXPECT_EQ(json_number(result.out, "dropped_zero"), std::to_string(zero)) << result.out;
    EXPECT_EQ(test::img({"check", dir / "n.idx", dir / "n.dat"}).status, 0);

    // Each ext filesystem: clean, and its file as it was written.
    ASSERT_EQ(test::img({"convert", dir / "n.idx", dir / "n.dat", dir / "n.raw"}).status, 0);
    for (size_t i = 0; i < c.parts.size(); i++) {
        const Part &part = c.parts[i];
        if (!is_ext(part.content)) continue;
        std::string image = part.length == VOLUME ? dir / "n.raw" : dir / ("out" + std::to_string(i) + ".img");
        if (part.length < VOLUME)
            must({"dd", "if=" + dir / "n.raw", "of=" + image, "bs=64K", "iflag=skip_bytes,count_bytes",
                  "skip=" + std::to_string(part.start), "count=" + std::to_string(part.length), "conv=sparse",
                  "status=none"});
        test::Result fsck = test::run({"e2fsck", "-fn", image});
        EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
        test::Result file = test::run({"debugfs", "-R", "cat /kept", image});
        EXPECT_TRUE(file.out == KEPT_FILE) << "the kept file differs, " << file.out.size() << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ImgSparsifyVolumes, ::testing::ValuesIn(CASES),
                         [](const auto &info) { return test::case_name(info.param.name); });

// In place gives what a new pair gets; the report's text names each region;
// -q prints nothing, -p a progress bar.
TEST(ImgSparsifyTest, InPlaceMatchesANewPair) {
    const Case &c = CASES[1];
    test::TempDir dir;
    make_disk(dir, c);
    ASSERT_EQ(
        test::img({"convert", "-f", "raw", "-O", "quorlet", dir / "disk.img", dir / "v.idx", dir / "v.dat"}).status, 0);
    test::Result quiet = test::img({"sparsify", "-q", dir / "v.idx", dir / "v.dat", dir / "n.idx", dir / "n.dat"});
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.out + quiet.err, "");
    test::Result text = test::img({"sparsify", "-p", dir / "v.idx", dir / "v.dat"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.err.find("100%"), std::string::npos) << text.err;
    EXPECT_EQ(test::read_file(dir / "v.idx"), test::read_file(dir / "n.idx"));
    EXPECT_EQ(test::read_file(dir / "v.dat"), test::read_file(dir / "n.dat"));
    for (const char *row : {"partition 1 ", "partition 2 ", "partition 3 ", "outside partitions ", "ext4", "unknown",
                            "unknown: no filesystem found", "start (bytes) ", "length (bytes) "})
        EXPECT_NE(text.out.find(row), std::string::npos) << row << "\n" << text.out;
    // The counts' unit is named, and their totals and the data file's length
    // given in MiB too.
    auto in_mib = [](double bytes) {
        char said[32];
        snprintf(said, sizeof(said), "%.1f MiB", bytes / (1 << 20));
        return std::string(said);
    };
    std::istringstream total(text.out.substr(std::min(text.out.size(), text.out.find("\ntotal ") + 1)));
    std::string word;
    double kept = -1, free = -1, zeros = -1;
    total >> word >> kept >> free >> zeros;
    ASSERT_EQ(word, "total") << text.out;
    EXPECT_GT(free, 0) << text.out;
    const std::string units = "kept, free and zeros count 4096-byte blocks: " + in_mib(kept * BLOCK) + " kept, " +
                              in_mib(free * BLOCK) + " left out as free, " + in_mib(zeros * BLOCK) + " as zeros\n";
    EXPECT_NE(text.out.find(units), std::string::npos) << units << text.out;
    const off_t length = test::file_size(dir / "v.dat");
    const std::string data_file =
        "new data file: " + std::to_string(length) + " bytes, " + in_mib(static_cast<double>(length)) + "\n";
    EXPECT_NE(text.out.find(data_file), std::string::npos) << data_file << text.out;
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path())) names.insert(entry.path().filename());
    EXPECT_EQ(names.count("v.idx.convert-new") + names.count("v.dat.convert-tmp"), 0u);
    // Done once, nothing more to leave out.
    test::Result again = test::img({"sparsify", "--json", dir / "v.idx", dir / "v.dat"});
    EXPECT_EQ(json_number(again.out, "dropped_free"), "0") << again.out;
    EXPECT_EQ(json_number(again.out, "block_size"), "4096") << again.out;
}

// Partitions that share blocks with an ext filesystem (sfdisk refuses to
// write such a table, so it is written here): refused, nothing written.
TEST(ImgSparsifyTest, RefusesPartitionsOverlappingAFilesystem) {
    test::TempDir dir;
    Case c = {"overlap", "", {{MIB, 32 * MIB, Content::ext4}}};
    make_disk(dir, c);
    std::string mbr(512, '\0');
    auto put = [&mbr](size_t entry, uint32_t start, uint32_t sectors) {
        size_t at = 446 + 16 * entry;
        mbr[at + 4] = '\x83';
        for (size_t i = 0; i < 4; i++) {
            mbr[at + 8 + i] = static_cast<char>(start >> (8 * i));
            mbr[at + 12 + i] = static_cast<char>(sectors >> (8 * i));
        }
    };
    put(0, 2048, 65536);
    put(1, 34816, 16384);
    mbr[510] = '\x55';
    mbr[511] = '\xaa';
    test::write_at(dir / "disk.img", mbr, 0);
    ASSERT_EQ(
        test::img({"convert", "-f", "raw", "-O", "quorlet", dir / "disk.img", dir / "v.idx", dir / "v.dat"}).status, 0);
    test::Result result = test::img({"sparsify", dir / "v.idx", dir / "v.dat", dir / "n.idx", dir / "n.dat"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("partition 1 and partition 2 overlap"), std::string::npos) << result.err;
    EXPECT_FALSE(test::file_exists(dir / "n.idx") || test::file_exists(dir / "n.dat"));
}

// A volume that a server holds, -U, and command lines that cannot be right:
// refused, and nothing written.
TEST(ImgSparsifyTest, RefusesHeldVolumesAndBadCommandLines) {
    test::TempDir dir;
    test::write_file(dir / "v.idx", test::encode_entries({4096}));
    test::write_file(dir / "v.dat", std::string(BLOCK, '\0') + test::random_bytes(BLOCK, 1));
    test::write_file(dir / "taken", "old");
    const std::string index = dir / "v.idx", data = dir / "v.dat";
    const std::vector<std::vector<std::string>> refused = {
        {"sparsify", "-U", index, data},
        {"sparsify", "--force-share", index, data, dir / "n.idx", dir / "n.dat"},
        {"sparsify", index},
        {"sparsify", index, data, dir / "n.idx"},
        {"sparsify", "--output=xml", index, data},
        {"sparsify", index, data, dir / "taken", dir / "n.dat"},
        {"sparsify", index, data, dir / "n.idx", dir / "n.idx"},
        {"sparsify", index, data, index, dir / "n.dat"},
    };
    for (const auto &args : refused) {
        test::Result result = test::img(args);
        EXPECT_EQ(result.status, 1) << args[1] << " " << args.back();
        EXPECT_FALSE(result.err.empty());
    }
    EXPECT_EQ(test::read_file(dir / "taken"), "old");
    EXPECT_FALSE(test::file_exists(dir / "n.idx") || test::file_exists(dir / "n.dat"));

    // Held as a running quorletfs holds them.
    int fds[] = {::open(index.c_str(), O_RDONLY), ::open(data.c_str(), O_RDONLY)};
    test::Defer close_fds([&fds] {
        for (int fd : fds) close(fd);
    });
    for (int fd : fds) ASSERT_EQ(flock(fd, LOCK_EX), 0);
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"sparsify", index, data}, {"sparsify", index, data, dir / "n.idx", dir / "n.dat"}}) {
        test::Result held = test::img(args);
        EXPECT_EQ(held.status, 1);
        EXPECT_NE(held.err.find("is in use by a running quorletfs"), std::string::npos) << held.err;
    }
    EXPECT_FALSE(test::file_exists(dir / "n.idx") || test::file_exists(dir / "n.dat"));
    EXPECT_EQ(test::read_file(index), test::encode_entries({4096}));
    test::Result help = test::img({"sparsify", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: quorletfs-img sparsify", 0), 0u) << help.out;
}

}  // namespace
