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

#include "store.h"
#include "support.h"

namespace {

constexpr int64_t BLOCK = 4096;

// A volume of three blocks, as the server leaves it.
void write_pair(const test::TempDir &dir) {
    test::write_file(dir / "v.idx", test::encode_entries({4096, 8192, 12288}));
    test::write_file(dir / "v.dat", std::string(BLOCK, '\0') + test::random_bytes(3 * BLOCK, 1));
}

struct Slip {
    const char *what;
    std::vector<std::string> args;  // names in dir
    int status;
    std::string message;  // in standard output or error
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
    };
    for (const Slip &slip : slips) {
        SCOPED_TRACE(slip.what);
        test::TempDir dir;
        write_pair(dir);
        test::write_file(dir / "disk.img", test::random_bytes(2 * BLOCK, 2));
        const auto before = contents(dir);
        std::vector<std::string> args = {slip.args[0]};
        for (size_t i = 1; i < slip.args.size(); i++)
            args.push_back(slip.args[i][0] == '-' ? slip.args[i] : dir / slip.args[i]);
        test::Result result = test::img(args);
        EXPECT_EQ(result.status, slip.status) << result.out << result.err;
        EXPECT_NE((result.out + result.err).find(slip.message), std::string::npos) << result.out << result.err;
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
        store::stop();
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

// An index that names no slot beside a data file full of blocks is the
// wrong index far more often than a volume to empty.
TEST(ImgSafetyTest, RepairRefusesToFreeEverySlot) {
    test::TempDir dir;
    test::write_file(dir / "v.idx", "");
    const std::string data = std::string(BLOCK, '\0') + test::random_bytes(4 * BLOCK, 4);
    test::write_file(dir / "v.dat", data);
    test::Result refused = test::img({"check", "-r", "leaks", dir / "v.idx", dir / "v.dat"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("--force"), std::string::npos) << refused.err;
    EXPECT_TRUE(test::read_file(dir / "v.dat") == data);
    test::Result forced = test::img({"check", "-r", "leaks", "--force", dir / "v.idx", dir / "v.dat"});
    EXPECT_EQ(forced.status, 0) << forced.out << forced.err;
    EXPECT_TRUE(test::read_file(dir / "v.dat") == std::string(data.size(), '\0'));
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
