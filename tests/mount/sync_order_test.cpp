// The order of the server's syncs, recorded by a shim preloaded into it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support.h"

namespace {

constexpr off_t BLOCK = 4096;
const std::string SYNC_RECORD_SHIM = QUORLET_SYNC_RECORD_SHIM;

// The sync log's lines from line first on.
std::vector<std::string> log_lines(const std::string &log, size_t first = 0) {
    std::vector<std::string> lines;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return std::vector<std::string>(lines.begin() + std::min(first, lines.size()), lines.end());
}

// Where the first sync of path (fsync or fdatasync) comes in lines, or -1.
long sync_of(const std::vector<std::string> &lines, const std::string &path) {
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string &line = lines[i];
        if ((line == "fsync " + path || line == "fdatasync " + path)) return static_cast<long>(i);
    }
    return -1;
}

std::string joined(const std::vector<std::string> &lines) {
    std::string all;
    for (const std::string &line : lines) all += line + "\n";
    return all;
}

}  // namespace

// A new file's name is synced in its directory before the volume serves,
// so a machine crash cannot lose the files; only the directories of files
// created are synced.
TEST(EdgeTest, DirectoryOfANewFileIsSynced) {
    struct Case {
        const char *what;
        bool index_exists;
        bool data_exists;
    };
    for (const Case &c : std::vector<Case>{{"both files new", false, false},
                                           {"a new data file beside an empty index", true, false},
                                           {"a new index beside an empty data file", false, true}}) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const std::string root = std::filesystem::canonical(dir.path());
        std::filesystem::create_directory(root + "/i");
        std::filesystem::create_directory(root + "/d");
        if (c.index_exists) test::write_file(root + "/i/q.idx", "");
        if (c.data_exists) test::write_file(root + "/d/q.dat", "");
        const std::string log = root + "/sync.log";
        // A missing mount point ends the start right after the files.
        test::Result result = test::run({"env", "LD_PRELOAD=" + SYNC_RECORD_SHIM, "QUORLET_SYNC_LOG=" + log,
                                         test::BINARY, "i/q.idx", "d/q.dat", "no-such-dir"},
                                        root);
        EXPECT_EQ(result.status, 1) << result.out << result.err;
        const std::vector<std::string> lines = log_lines(log);
        if (!c.data_exists) {
            EXPECT_GE(sync_of(lines, root + "/d"), 0) << "the data file's directory:\n" << joined(lines);
        }
        if (!c.index_exists) {
            EXPECT_GE(sync_of(lines, root + "/i"), 0) << "the index's directory:\n" << joined(lines);
        }
    }
}

// Each sync of the served file forces the data file, and, when a block got
// its first write since the last one, the index after it: a synced entry
// never names bytes that a crash could still lose. The first sync after a
// start forces both.
TEST(EdgeTest, SyncForcesDataBeforeIndex) {
    QUORLET_REQUIRE_MOUNT();
    test::TempDir dir;
    const std::string root = std::filesystem::canonical(dir.path());
    const std::string log = root + "/sync.log";
    const std::string data = root + "/quorlet.dat";
    const std::string index = root + "/quorlet.idx";
    test::Mount mount(root, {}, {"env", "LD_PRELOAD=" + SYNC_RECORD_SHIM, "QUORLET_SYNC_LOG=" + log});
    std::vector<std::string> lines = log_lines(log);
    EXPECT_GE(sync_of(lines, root), 0) << "the new files' directory, before the volume serves:\n" << joined(lines);

    struct Step {
        const char *what;
        off_t write_at;  // -1: no write
        bool data_only;  // fdatasync rather than fsync
        bool restart;    // serve again first
        bool index_forced;
    };
    for (const Step &step : std::vector<Step>{
             {"a first write to block 0", 0, false, false, true},
             {"nothing written since", -1, false, false, false},
             {"block 0 written again", 100, true, false, false},
             {"a first write to block 5", 5 * BLOCK, true, false, true},
             {"block 5 written again", 5 * BLOCK + 7, false, false, false},
             {"the first sync after a start", -1, false, true, true},
         }) {
        SCOPED_TRACE(step.what);
        if (step.restart) mount.remount();
        const size_t first = log_lines(log).size();
        int fd = ::open(mount.file().c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        if (step.write_at >= 0) {
            EXPECT_EQ(pwrite(fd, "bytes", 5, step.write_at), 5);
        }
        EXPECT_EQ(step.data_only ? fdatasync(fd) : fsync(fd), 0);
        close(fd);
        lines = log_lines(log, first);
        const long data_at = sync_of(lines, data);
        const long index_at = sync_of(lines, index);
        EXPECT_GE(data_at, 0) << "the data file was not forced:\n" << joined(lines);
        if (step.index_forced) {
            EXPECT_GE(index_at, 0) << "the index was not forced:\n" << joined(lines);
        } else {
            EXPECT_LT(index_at, 0) << "the index was forced with no entry written since:\n" << joined(lines);
        }
        if (index_at >= 0) {
            EXPECT_LT(data_at, index_at) << "the index was forced before the data file:\n" << joined(lines);
        }
    }
    EXPECT_EQ(mount.unmount(), 0);
}
