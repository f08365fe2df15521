// Start-up, by running the binary: its messages, exit statuses and the
// backing files it leaves behind. Only the start with a standard descriptor
// closed gets as far as a mount.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "support.h"

using test::file_exists;
using test::run;

namespace {

const std::string CANNOT_OPEN = "cannot open file for writing\n";
const std::string OPEN_FAULT_SHIM = QUORLET_OPEN_FAULT_SHIM;

}  // namespace

TEST(StartupTest, TooFewArgumentsPrintUsage) {
    test::TempDir dir;
    // The program name is printed as it was typed, directory part included.
    std::filesystem::create_directory(dir / "bin");
    std::filesystem::create_symlink(test::BINARY, dir / "bin/quorletfs");
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{}, {"a.idx"}, {"a.idx", "a.dat"}}) {
        for (const std::string &name : {test::BINARY, std::string("./bin/quorletfs")}) {
            SCOPED_TRACE(name + " with " + std::to_string(args.size()) + " arguments");
            std::vector<std::string> argv = {name};
            argv.insert(argv.end(), args.begin(), args.end());
            test::Result result = run(argv, dir.path());
            EXPECT_EQ(result.status, 12);
            EXPECT_EQ(result.out, "usage: " + name + " [index_file] [data_file] [mountpoint]\n");
            EXPECT_EQ(result.err, "");
            EXPECT_FALSE(file_exists(dir / "a.idx"));
            EXPECT_FALSE(file_exists(dir / "a.dat"));
        }
    }
}

// Both files are tried, data file first, before the message; the other
// one, missing, is not created: the next start would take it for half of a
// new volume.
TEST(StartupTest, UnusableBackingFileEndsWith14) {
    struct Case {
        const char *what;
        std::string index;
        std::string data;
        const char *directory;  // made before the start
        const char *fifo;       // made before the start
        const char *missing;    // the other backing file, which must not appear
    };
    for (const Case &c : std::vector<Case>{
             {"index in a missing directory", "missing/q.idx", "q.dat", nullptr, nullptr, "q.dat"},
             {"data file in a missing directory", "q.idx", "missing/q.dat", nullptr, nullptr, "q.idx"},
             {"data file is a directory", "q.idx", "q.dat", "q.dat", nullptr, "q.idx"},
             {"index is a directory", "q.idx", "q.dat", "q.idx", nullptr, "q.dat"},
             {"data file is a FIFO", "q.idx", "q.dat", nullptr, "q.dat", "q.idx"},
             {"index is a FIFO", "q.idx", "q.dat", nullptr, "q.idx", "q.dat"},
         }) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        std::filesystem::create_directory(dir / "mnt");
        if (c.directory != nullptr) std::filesystem::create_directory(dir / c.directory);
        if (c.fifo != nullptr) mkfifo((dir / c.fifo).c_str(), 0644);
        test::Result result = run({test::BINARY, c.index, c.data, "mnt"}, dir.path());
        EXPECT_EQ(result.status, 14);
        EXPECT_EQ(result.out, CANNOT_OPEN);
        EXPECT_FALSE(file_exists(dir / c.missing));
        EXPECT_FALSE(test::is_mounted(dir / "mnt"));
    }
}

// The library refuses the mount point: its message, status 1, and the
// backing files exist all the same, relative to the starting directory,
// with existing contents kept.
TEST(StartupTest, MissingMountPointEndsWith1) {
    test::TempDir dir;
    test::Result result = run({test::BINARY, "new.idx", "new.dat", "no-such-dir"}, dir.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err, "");
    EXPECT_TRUE(file_exists(dir / "new.idx"));
    EXPECT_TRUE(file_exists(dir / "new.dat"));

    test::write_file(dir / "old.idx", test::encode_entries({4096}));
    const std::string data = std::string(4096, '\0') + test::random_bytes(5000, 1);
    test::write_file(dir / "old.dat", data);
    result = run({test::BINARY, "old.idx", "old.dat", "no-such-dir"}, dir.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(test::read_file(dir / "old.idx"), test::encode_entries({4096}));
    EXPECT_EQ(test::read_file(dir / "old.dat"), data);
}

// The library would mount on a file, and every access would then fail.
TEST(StartupTest, MountPointThatIsAFileEndsWith1) {
    test::TempDir dir;
    test::write_file(dir / "file", "");
    test::Result result = run({test::BINARY, "q.idx", "q.dat", "file"}, dir.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "fuse: bad mount point `file': Not a directory\n");
    EXPECT_FALSE(test::is_mounted(dir / "file"));
}

// Files that are not this store's, or not files: refused before anything is
// written, with both files as they were.
TEST(StartupTest, ForeignFilesEndWith14) {
    const std::string index = test::encode_entries({4096, 8192});
    const std::string data = std::string(4096, '\0') + test::random_bytes(8192, 2);
    struct Case {
        const char *what;
        const char *index;
        const char *data;
    };
    for (const Case &c : std::vector<Case>{{"the pair swapped", "q.dat", "q.idx"},
                                           {"/dev/null as the data file", "q.idx", "/dev/null"},
                                           {"/dev/null as the index", "/dev/null", "q.dat"}}) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        std::filesystem::create_directory(dir / "mnt");
        test::write_file(dir / "q.idx", index);
        test::write_file(dir / "q.dat", data);
        test::Result result = run({test::BINARY, c.index, c.data, "mnt"}, dir.path());
        EXPECT_EQ(result.status, 14);
        EXPECT_EQ(result.out, CANNOT_OPEN);
        EXPECT_EQ(test::read_file(dir / "q.idx"), index);
        EXPECT_TRUE(test::read_file(dir / "q.dat") == data);
        EXPECT_FALSE(test::is_mounted(dir / "mnt"));
    }
}

// An open that fails on a file that exists (EINTR on a network file system,
// a full file table) never ends in an emptied file: the open is retried on
// EINTR, and otherwise start-up ends with 14. The shim fails the first open
// of one path; a missing mount point then shows how far start-up got.
TEST(StartupTest, FailedOpenNeverEmptiesAFile) {
    const std::string index = test::encode_entries({4096});
    const std::string data = std::string(4096, '\0') + test::random_bytes(4096, 3);
    struct Case {
        const char *file;
        int error;
        int status;  // 1: the files opened, and the library refused the mount point
    };
    for (const Case &c : std::vector<Case>{{"q.dat", EINTR, 1},
                                           {"q.idx", EINTR, 1},
                                           {"q.dat", ENOMEM, 14},
                                           {"q.idx", ENFILE, 14},
                                           {"q.idx", EACCES, 14}}) {
        SCOPED_TRACE(std::string(c.file) + ": " + strerror(c.error));
        test::TempDir dir;
        test::write_file(dir / "q.idx", index);
        test::write_file(dir / "q.dat", data);
        test::Result result =
            run({"env", "LD_PRELOAD=" + OPEN_FAULT_SHIM, "QUORLET_FAIL_OPEN=" + std::string(c.file),
                 "QUORLET_FAIL_ERRNO=" + std::to_string(c.error), test::BINARY, "q.idx", "q.dat", "no-such-dir"},
                dir.path());
        EXPECT_EQ(result.status, c.status) << result.out << result.err;
        if (c.status == 14) {
            EXPECT_EQ(result.out, CANNOT_OPEN);
        }
        EXPECT_NE(result.err.find("failed the first open of"), std::string::npos) << result.err;
        EXPECT_EQ(test::read_file(dir / "q.idx"), index);
        EXPECT_TRUE(test::read_file(dir / "q.dat") == data);
    }
}

// A server started with standard input, output or error closed: the library
// puts /dev/null over all three when it goes to the background, so a
// backing file opened into one of them would vanish from under the store,
// and a message to the closed one would land in it.
TEST(StartupTest, ClosedStandardDescriptorHoldsNoBackingFile) {
    QUORLET_REQUIRE_MOUNT();
    const std::string bytes = test::random_bytes(3 * 4096 + 100, 8);
    for (int closed = 0; closed <= 2; closed++) {
        SCOPED_TRACE("descriptor " + std::to_string(closed) + " closed");
        const std::vector<std::string> launcher = {"sh", "-c", "exec \"$0\" \"$@\" " + std::to_string(closed) + ">&-"};
        {
            // Served: what is written reaches the data file.
            test::TempDir dir;
            test::Mount mount(dir.path(), {}, launcher);
            int fd = ::open(mount.file().c_str(), O_RDWR);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), 4096), static_cast<ssize_t>(bytes.size()));
            EXPECT_EQ(fsync(fd), 0);
            close(fd);
            EXPECT_EQ(mount.unmount(), 0);
            EXPECT_TRUE(test::stored_bytes(mount.index(), mount.data(), 4096, bytes.size()) == bytes)
                << "the data file holds " << test::file_size(mount.data()) << " bytes";
        }
        {
            // Refused, by the store and by the library: the reasons go
            // nowhere, both files stay as they were, and the next start
            // still takes the new pair.
            test::TempDir dir;
            const std::string index = test::encode_entries({4096});
            const std::string foreign = test::random_bytes(2 * 4096, 9);
            test::write_file(dir / "q.idx", index);
            test::write_file(dir / "q.dat", foreign);
            std::vector<std::string> argv = launcher;
            argv.insert(argv.end(), {test::BINARY, "q.idx", "q.dat", "no-such-dir"});
            EXPECT_EQ(run(argv, dir.path()).status, 14);
            EXPECT_EQ(test::read_file(dir / "q.idx"), index);
            EXPECT_TRUE(test::read_file(dir / "q.dat") == foreign);
            argv.end()[-3] = "new.idx";
            argv.end()[-2] = "new.dat";
            for (int start = 0; start < 2; start++) EXPECT_EQ(run(argv, dir.path()).status, 1) << "start " << start;
            EXPECT_EQ(test::file_size(dir / "new.idx"), 0);
            EXPECT_EQ(test::file_size(dir / "new.dat"), 0);
        }
    }
}
