// The server where the file system cannot flock: it falls back to an open
// file description lock, seen through a shim preloaded into it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support.h"

namespace {

const std::string LOCK_FAULT_SHIM = QUORLET_LOCK_FAULT_SHIM;

}  // namespace

// Where flock is not supported, the server locks its files with an open
// file description lock instead: a second server on the same pair is
// refused, and once the first has ended a new one starts. Where neither
// lock can be taken, the server refuses to start.
TEST(EdgeTest, LockWhereFlockIsUnsupported) {
    QUORLET_REQUIRE_MOUNT();
    for (int flock_error : {ENOLCK, EOPNOTSUPP}) {
        SCOPED_TRACE(std::string("flock fails with ") + strerror(flock_error));
        test::TempDir dir;
        const std::vector<std::string> launcher = {"env", "LD_PRELOAD=" + LOCK_FAULT_SHIM,
                                                   "QUORLET_FLOCK_ERRNO=" + std::to_string(flock_error)};
        std::vector<std::string> second = launcher;
        // A missing mount point: a second server that got past its files
        // would end there with status 1.
        second.insert(second.end(), {test::BINARY, "quorlet.idx", "quorlet.dat", "no-such-dir"});
        {
            test::Mount mount(dir.path(), {}, launcher);
            int fd = ::open(mount.file().c_str(), O_RDWR);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(pwrite(fd, "first", 5, 0), 5);
            close(fd);
            test::Result refused = test::run(second, dir.path());
            EXPECT_EQ(refused.status, 14) << refused.out << refused.err;
            EXPECT_EQ(refused.out, "cannot open file for writing\n");
            EXPECT_NE(refused.err.find("held by another quorletfs server"), std::string::npos) << refused.err;
            EXPECT_EQ(mount.unmount(), 0);
        }
        test::Result after = test::run(second, dir.path());
        EXPECT_EQ(after.status, 1) << "a start after the first server ended: " << after.out << after.err;
    }
    test::TempDir dir;
    test::Result result = test::run(
        {"env", "LD_PRELOAD=" + LOCK_FAULT_SHIM, "QUORLET_FLOCK_ERRNO=" + std::to_string(ENOLCK),
         "QUORLET_OFD_ERRNO=" + std::to_string(ENOLCK), test::BINARY, "quorlet.idx", "quorlet.dat", "no-such-dir"},
        dir.path());
    EXPECT_EQ(result.status, 14) << result.out << result.err;
    EXPECT_EQ(result.out, "cannot open file for writing\n");
    EXPECT_NE(result.err.find("cannot be locked"), std::string::npos) << result.err;
    EXPECT_TRUE(result.err.find("quorlet.dat") != std::string::npos ||
                result.err.find("quorlet.idx") != std::string::npos)
        << result.err;
}
