// quorletfs-img where a slip or a repair could cost a volume: commands typed
// with a pair missing or swapped, repairs that would leave a volume the
// server refuses, and a convert whose standard error goes away.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "server/store.h"
#include "support.h"

namespace {

constexpr int64_t BLOCK = 4096;

constexpr int64_t BLOCKS = 1024;  // an index of two slots' length

// A volume of BLOCKS blocks, as the server leaves it: random bytes, but for
// block 1, which holds words that read as valid entries, as a filesystem's
// block map does. Swapped, that data file passes for an index that names
// slots, and the index for a data file with a slot beyond slot 0.
void write_pair(const test::TempDir &dir, const std::string &name = "v", int64_t blocks = BLOCKS) {
    std::vector<int64_t> entries;
    for (int64_t block = 0; block < blocks; block++) entries.push_back((block + 1) * BLOCK);
    test::write_file(dir / (name + ".idx"), test::encode_entries(entries));
    std::string data = std::string(BLOCK, '\0') + test::random_bytes(static_cast<size_t>(blocks) * BLOCK, 1);
    std::vector<int64_t> block_map;
    for (int64_t k = 0; k < BLOCK / 8; k++) block_map.push_back((k + 2) * BLOCK);
    if (blocks > 1) data.replace(2 * BLOCK, BLOCK, test::encode_entries(block_map));
    test::write_file(dir / (name + ".dat"), data);
}

struct Slip {
    const char *what;
    std::vector<std::string> args;  // names in dir
    int status;
    std::string message;  // in standard output or error; DIR stands for the directory
};

// Every file of the directory, to see that a refused command changed none.
std::map<std::string, std::string> contents(const test::TempDir &dir) {
    std::map<std::string, std::string> files;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path()))
        files[entry.path().filename()] = test::read_file(entry.path());
    return files;
}

}  // namespace

TEST(ImgSafetyTest, SlipsAreRefusedOrNamed) {
    const std::vector<Slip> slips = {
        {"an in-place compaction typed without -O and the second pair",
         {"convert", "--force", "v.idx", "v.dat"},
         1,
         "looks like the index of a quorletfs volume"},
        {"a raw image over a volume's data file",
         {"convert", "--force", "-fraw", "disk.img", "v.dat"},
         1,
         "is a backing file of a quorletfs volume"},
        {"a raw image over a volume's index", {"convert", "--force", "disk.img", "v.idx"}, 1, "is a backing file"},
        {"info on the pair swapped", {"info", "v.dat", "v.idx"}, 0, "not this store's file, or the two swapped"},
        {"check on the pair swapped", {"check", "v.dat", "v.idx"}, 2, "not this store's file, or the two swapped"},
        {"check of an index beside a missing data file", {"check", "v.idx", "w.dat"}, 1, "missing"},
        // A repair of a pair that the server refuses writes to files that
        // are not one volume: it would free the index's entries as leaked
        // slots and clear the data file's words as entries.
        {"a leak repair of the pair swapped",
         {"check", "-rleaks", "v.dat", "v.idx"},
         1,
         "the server refuses this pair, so a repair would write to files that are not one volume"},
        {"a full repair of the pair swapped", {"check", "-rall", "v.dat", "v.idx"}, 1, "Add --force to repair"},
        // An index beside an empty data file: the right index with a mistyped
        // data path, most likely. Its entries are no residue, and a repair
        // would clear the volume's whole map.
        {"check of an index beside an empty data file",
         {"check", "v.idx", "e.dat"},
         2,
         "corrupt: DIR/e.dat: holds none of the 1024 blocks that DIR/v.idx names (0 bytes long"},
        {"the same in JSON",
         {"check", "--output=json", "v.idx", "e.dat"},
         2,
         "\"refused_by_server\": \"DIR/e.dat: holds"},
        {"a leak repair of an index beside an empty data file",
         {"check", "-rleaks", "v.idx", "e.dat"},
         1,
         "a mistyped data path?"},
        {"a full repair of the same",
         {"check", "-rall", "v.idx", "e.dat"},
         1,
         "a repair would clear every entry of DIR/v.idx. Add --force to repair it anyway (nothing was changed)"},
        // The new pair's roles swapped: the data file would become an index.
        {"an in-place compaction with the new pair swapped",
         {"convert", "--force", "-Oquorlet", "v.idx", "v.dat", "v.dat", "v.idx"},
         1,
         "v.dat is the source's data file, not an index"},
        {"the same without --force",
         {"convert", "-Oquorlet", "v.idx", "v.dat", "v.dat", "v.idx"},
         1,
         "are the two swapped?"},
        {"a raw image into another volume's files swapped",
         {"convert", "--force", "-Oquorlet", "disk.img", "v.dat", "v.idx"},
         1,
         "is a data file"},
        {"a volume into another volume's files swapped",
         {"convert", "--force", "-Oquorlet", "u.idx", "u.dat", "v.idx", "u.idx"},
         1,
         "u.idx is the source's index, not a data file"},
        {"a volume into another volume's data file as its index",
         {"convert", "--force", "-Oquorlet", "u.idx", "u.dat", "v.dat", "w.dat"},
         1,
         "v.dat is a data file"},
        {"a volume into another volume's index as its data file",
         {"convert", "--force", "-Oquorlet", "u.idx", "u.dat", "w.idx", "v.idx"},
         1,
         "v.idx is an index"},
    };
    for (const Slip &slip : slips) {
        SCOPED_TRACE(slip.what);
        test::TempDir dir;
        write_pair(dir);
        write_pair(dir, "u", 16);
        test::write_file(dir / "disk.img", test::random_bytes(2 * BLOCK, 2));
        test::write_file(dir / "e.dat", "");
        const auto before = contents(dir);
        std::vector<std::string> args = {slip.args[0]};
        for (size_t i = 1; i < slip.args.size(); i++)
            args.push_back(slip.args[i][0] == '-' ? slip.args[i] : dir / slip.args[i]);
        test::Result result = test::img(args);
        EXPECT_EQ(result.status, slip.status) << result.out << result.err;
        std::string message = slip.message;
        for (size_t at; (at = message.find("DIR/")) != std::string::npos;) message.replace(at, 3, dir.path());
        EXPECT_NE((result.out + result.err).find(message), std::string::npos) << result.out << result.err;
        EXPECT_TRUE(contents(dir) == before) << "a refused command changed a file";
    }
}

// A raw disk whose partition table holds a word that reads as a valid
// entry is still a raw disk: only a file of valid entries alone is taken
// for an index.
TEST(ImgSafetyTest, APartitionedDiskIsNotTakenForAnIndex) {
    test::TempDir dir;
    std::string mbr(512, '\0');
    mbr.replace(440, 4, "\x12\x34\x56\x78");  // disk signature
    mbr.replace(446, 16, std::string("\x00\x20\x21\x00\x83\x14\x50\x04\x00\x08\x00\x00\x00\x00\x01\x00", 16));
    mbr.replace(510, 2, "\x55\xaa");
    test::write_file(dir / "disk.img", mbr + std::string(4 * BLOCK, '\0'));
    test::Result converted = test::img({"convert", "-O", "quorlet", dir / "disk.img", dir / "n.idx", dir / "n.dat"});
    EXPECT_EQ(converted.status, 0) << converted.err;
}

// Clearing entries past the data file's end could leave more corrupt
// entries than valid ones, which the server refuses: -r leaks keeps them and
// says so, and the volume still starts; -r all clears both.
TEST(ImgSafetyTest, RepairNeverLeavesAVolumeTheServerRefuses) {
    test::TempDir dir;
    std::vector<int64_t> entries;
    for (int64_t slot = 1; slot <= 20; slot++) entries.push_back(slot * BLOCK);  // 10 of them past the data end
    for (int k = 0; k < 17; k++) entries.push_back(BLOCK + 17);
    test::write_file(dir / "v.idx", test::encode_entries(entries));
    test::write_file(dir / "v.dat", std::string(BLOCK, '\0') + test::random_bytes(10 * BLOCK, 3));
    auto starts = [&] {
        int started = store::start((dir / "v.idx").c_str(), (dir / "v.dat").c_str());
        store::testing_hooks::stop();
        return started == 0;
    };
    ASSERT_TRUE(starts());
    test::Result leaks = test::img({"check", "-r", "leaks", dir / "v.idx", dir / "v.dat"});
    EXPECT_EQ(leaks.status, 2) << leaks.out << leaks.err;
    EXPECT_NE(leaks.out.find("kept: 10 entries past the data file's end"), std::string::npos) << leaks.out;
    EXPECT_EQ(test::index_entries(dir / "v.idx"), entries);
    EXPECT_TRUE(starts());
    test::Result all = test::img({"check", "-r", "all", dir / "v.idx", dir / "v.dat"});
    EXPECT_EQ(all.status, 0) << all.out << all.err;
    EXPECT_TRUE(starts());
}

// A repair that would free every slot that holds bytes, or more slots than
// the index names, has the wrong index far more often than a volume to
// empty: refused, with nothing written, unless forced.
TEST(ImgSafetyTest, RepairRefusesToFreeEverySlot) {
    struct Case {
        const char *what;
        std::function<void(const test::TempDir &)> make;  // v.idx, v.dat
        std::string message;
    };
    const std::vector<Case> cases = {
        {"an empty index",
         [](const test::TempDir &dir) {
             write_pair(dir);
             test::write_file(dir / "v.idx", "");
         },
         "names none of the 1024 slots"},
        {"the index of another volume",
         [](const test::TempDir &dir) {
             write_pair(dir);
             write_pair(dir, "u", 16);
             std::filesystem::rename(dir / "u.idx", dir / "v.idx");
         },
         "names 16 slots of"},
        {"entries only at or past the data file's end",
         [](const test::TempDir &dir) {
             write_pair(dir);
             test::write_file(dir / "v.idx", test::encode_entries({0, (BLOCKS + 1) * BLOCK, (BLOCKS + 7) * BLOCK}));
         },
         "name only slots at or past the data file's end, or slots of zeros"},
        {"entries naming only slots of zeros",
         [](const test::TempDir &dir) {
             write_pair(dir);
             test::write_at(dir / "v.dat", std::string(2 * BLOCK, '\0'), 5 * BLOCK);
             test::write_file(dir / "v.idx", test::encode_entries({5 * BLOCK, 0, 6 * BLOCK}));
         },
         "so a repair would free them all"},
        {"entries naming only slots in holes",
         [](const test::TempDir &dir) {
             write_pair(dir);
             const std::string data = test::read_file(dir / "v.dat");
             test::write_sparse(dir / "v.dat", static_cast<off_t>(data.size()));
             test::write_at(dir / "v.dat", data.substr(2 * BLOCK), 2 * BLOCK);
             test::write_file(dir / "v.idx", test::encode_entries({BLOCK}));
         },
         "so a repair would free them all"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        c.make(dir);
        const std::string index = dir / "v.idx", data = dir / "v.dat";
        const auto before = contents(dir);
        for (const char *repair : {"leaks", "all"}) {
            test::Result refused = test::img({"check", "-r", repair, index, data});
            EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
            EXPECT_NE(refused.err.find(c.message), std::string::npos) << refused.err;
            EXPECT_NE(refused.err.find("Add --force to free them anyway"), std::string::npos) << refused.err;
            EXPECT_TRUE(contents(dir) == before) << "a refused repair changed a file";
        }
        test::Result forced = test::img({"check", "-r", "leaks", "--force", index, data});
        EXPECT_EQ(forced.status, 0) << forced.out << forced.err;
        EXPECT_NE(forced.out.find("repaired: freed"), std::string::npos) << forced.out;
        // What no entry names now reads as zeros: the data file's slots after
        // the last one the index names hold nothing.
        const std::string after = test::read_file(data);
        EXPECT_EQ(after.find_first_not_of('\0', 17 * BLOCK), std::string::npos);
    }
}

// A previous convert's output is replaced with --force, whatever its
// contents: an index whose first pages are holes (no block below 512 MiB)
// and a data file whose blocks read as entries are still what they are.
TEST(ImgSafetyTest, ConvertReplacesItsOwnOutput) {
    struct Case {
        const char *what;
        std::function<void(const std::string &)> make;  // the raw image
    };
    const std::vector<Case> cases = {
        {"blocks only in the volume's second half",
         [](const std::string &image) {
             test::write_sparse(image, off_t{1} << 30);
             test::write_at(image, test::random_bytes(4 * BLOCK, 6), off_t{3} << 28);
         }},
        {"blocks of entries",
         [](const std::string &image) {
             std::vector<int64_t> entries;
             for (int64_t k = 1; k <= 4 * BLOCK / 8; k++) entries.push_back(k * BLOCK);
             test::write_file(image, test::encode_entries(entries));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        c.make(dir / "disk.img");
        const std::vector<std::string> args = {"convert", "--force",        "-f",          "raw",        "-O",
                                               "quorlet", dir / "disk.img", dir / "n.idx", dir / "n.dat"};
        for (int run = 0; run < 2; run++) {
            test::Result converted = test::img(args);
            EXPECT_EQ(converted.status, 0) << converted.err;
        }
        test::Result compacted = test::img(
            {"convert", "--force", "-O", "quorlet", dir / "n.idx", dir / "n.dat", dir / "n.idx", dir / "n.dat"});
        EXPECT_EQ(compacted.status, 0) << compacted.err;
        EXPECT_EQ(test::img({"compare", dir / "n.idx", dir / "n.dat", dir / "disk.img"}).status, 0);
    }
}

// Standard error on a pipe whose reader has gone: the progress bar's first
// write raises SIGPIPE, which must remove the half-written files as SIGINT
// does.
TEST(ImgSafetyTest, BrokenPipeRemovesTheTemporaries) {
    test::TempDir dir;
    test::write_file(dir / "disk.img", test::random_bytes(64 * BLOCK, 5));
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    close(pipe_fds[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    const std::vector<std::string> args = {test::IMG_BINARY, "convert",        "-p",          "-O",
                                           "quorlet",        dir / "disk.img", dir / "v.idx", dir / "v.dat"};
    std::vector<char *> argv;
    for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().find(".convert-tmp"), std::string::npos) << entry.path();
}

// A command started with standard input, output or error closed: no file it
// writes takes the free descriptor, so no message or progress bar lands in
// a backing file.
TEST(ImgSafetyTest, ClosedStandardDescriptorHoldsNoBackingFile) {
    test::TempDir dir;
    const std::string image = test::random_bytes(64 * BLOCK, 10);
    test::write_file(dir / "disk.img", image);
    for (int closed = 0; closed <= 2; closed++) {
        SCOPED_TRACE("descriptor " + std::to_string(closed) + " closed");
        const std::string name = dir / ("c" + std::to_string(closed));
        auto with_closed = [closed](std::vector<std::string> args) {
            args.insert(args.begin(),
                        {"sh", "-c", "exec \"$0\" \"$@\" " + std::to_string(closed) + ">&-", test::IMG_BINARY});
            return test::run(args).status;
        };
        EXPECT_EQ(with_closed({"create", name + ".idx", name + ".dat"}), 0);
        EXPECT_EQ(test::file_size(name + ".idx"), 0);
        EXPECT_EQ(test::file_size(name + ".dat"), 0);
        EXPECT_EQ(with_closed({"convert", "-p", "-O", "quorlet", dir / "disk.img", name + "n.idx", name + "n.dat"}), 0);
        EXPECT_EQ(test::img({"compare", name + "n.idx", name + "n.dat", dir / "disk.img"}).status, 0);
        EXPECT_TRUE(test::stored_bytes(name + "n.idx", name + "n.dat", 0, image.size()) == image);
    }
}
