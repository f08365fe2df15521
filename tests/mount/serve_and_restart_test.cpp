// The real binary mounted on a temporary directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "support.h"

namespace {

const std::string EXIT_DELAY_SHIM = QUORLET_EXIT_DELAY_SHIM;

std::string mount_options(const std::string &mountpoint) {
    std::ifstream mounts("/proc/mounts");
    std::string device, where, type, options, rest;
    while (mounts >> device >> where >> type >> options && std::getline(mounts, rest))
        if (where == mountpoint) return options;
    return "";
}

std::string pread_all(int fd, size_t size, off_t offset) {
    std::string buf(size, '\x55');
    EXPECT_EQ(pread(fd, buf.data(), size, offset), static_cast<ssize_t>(size)) << "offset " << offset;
    return buf;
}

void pwrite_all(int fd, const std::string &bytes, off_t offset) {
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()))
        << "offset " << offset << ": " << strerror(errno);
}

}  // namespace

TEST(MountTest, Namespace) {
    QUORLET_REQUIRE_MOUNT();
    test::TempDir dir;
    // Arguments after the third never reach the library.
    test::Mount mount(dir.path(), {"-o", "allow_other,default_permissions"});
    const std::string options = mount_options(mount.mountpoint());
    EXPECT_EQ(options.find("allow_other"), std::string::npos) << options;
    EXPECT_EQ(options.find("default_permissions"), std::string::npos) << options;

    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(mount.mountpoint()))
        names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"quorlet.fs"});

    struct stat st;
    ASSERT_EQ(stat(mount.mountpoint().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, static_cast<mode_t>(040755));
    EXPECT_EQ(st.st_nlink, 2u);
    ASSERT_EQ(stat(mount.file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, static_cast<mode_t>(0100444));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_size, 1073741824);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_blocks, 0);
    EXPECT_EQ(st.st_mtime, 0);
    EXPECT_NE(stat((mount.mountpoint() + "/QUORLET.FS").c_str(), &st), 0);
    EXPECT_EQ(errno, ENOENT);

    struct statvfs vfs;
    ASSERT_EQ(statvfs(mount.mountpoint().c_str(), &vfs), 0);
    EXPECT_EQ(vfs.f_bsize, 512u);
    EXPECT_EQ(vfs.f_namemax, 255u);
    EXPECT_EQ(vfs.f_blocks, 0u);
    EXPECT_EQ(vfs.f_bfree, 0u);
    EXPECT_EQ(vfs.f_files, 0u);

    // Everything that would change the namespace or the attributes.
    const std::string root = mount.mountpoint();
    const std::string file = mount.file();
    struct Refused {
        const char *what;
        std::function<int()> call;
    };
    for (const Refused &r : std::vector<Refused>{
             {"create", [&] { return ::open((root + "/new").c_str(), O_CREAT | O_WRONLY, 0644); }},
             {"mkdir", [&] { return mkdir((root + "/dir").c_str(), 0755); }},
             {"rename", [&] { return rename(file.c_str(), (root + "/other").c_str()); }},
             {"link", [&] { return link(file.c_str(), (root + "/other").c_str()); }},
             {"unlink", [&] { return unlink(file.c_str()); }},
             {"truncate", [&] { return truncate(file.c_str(), 4096); }},
             {"truncating open", [&] { return ::open(file.c_str(), O_RDWR | O_TRUNC); }},
             {"chmod", [&] { return chmod(file.c_str(), 0644); }},
             {"chown", [&] { return chown(file.c_str(), 1, 1); }},
             {"utimes", [&] { return utimes(file.c_str(), nullptr); }},
         }) {
        errno = 0;
        int result = r.call();
        EXPECT_EQ(result, -1) << r.what;
        // The kernel itself refuses a hard link to a file of another user's.
        EXPECT_TRUE(errno == ENOSYS || (errno == EPERM && r.what == std::string("link"))) << r.what << ": " << errno;
    }
    EXPECT_EQ(test::file_size(file), 1073741824);
    names.clear();
    for (const auto &entry : std::filesystem::directory_iterator(root)) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"quorlet.fs"});

    // Opening for writing succeeds although the bits say read-only.
    int fd = ::open(file.c_str(), O_WRONLY);
    EXPECT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(mount.unmount(), 0);
}

// Another start on the files that a running volume serves is refused, naming
// the server that holds them, and the running volume goes on unharmed.
TEST(MountTest, SecondStartOnServedFilesIsRefused) {
    QUORLET_REQUIRE_MOUNT();
    test::TempDir dir;
    test::Mount mount(dir.path());
    int fd = ::open(mount.file().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    pwrite_all(fd, "before", 4096 * 7);

    std::filesystem::create_directory(dir / "mnt2");
    test::Result second = test::run({test::BINARY, "quorlet.idx", "quorlet.dat", "mnt2"}, dir.path());
    EXPECT_EQ(second.status, 14);
    EXPECT_EQ(second.out, "cannot open file for writing\n");
    EXPECT_NE(
        second.err.find("quorlet.dat: held by another quorletfs server (PID " + std::to_string(mount.server()) + ")\n"),
        std::string::npos)
        << second.err;
    EXPECT_FALSE(test::is_mounted(dir / "mnt2"));

    pwrite_all(fd, "after", 4096 * 9);
    EXPECT_EQ(pread_all(fd, 6, 4096 * 7), "before");
    EXPECT_EQ(pread_all(fd, 5, 4096 * 9), "after");
    close(fd);
    EXPECT_EQ(test::index_entries(mount.index()).size(), 10u);
}

// Random data at scattered offsets, across block boundaries and past the
// reported size, is there again after a restart.
TEST(MountTest, WritesSurviveARestart) {
    QUORLET_REQUIRE_MOUNT();
    test::TempDir dir;
    test::Mount mount(dir.path());
    struct Piece {
        off_t offset;
        size_t size;
    };
    const std::vector<Piece> pieces = {
        {0, 4096},           {4090, 10},         {123456, 70000},          {(off_t{1} << 29) + 17, 5000},
        {1073741824 - 3, 3}, {1073741824, 4096}, {1073741824 + 8000, 300}, {40960, 1},
    };
    std::map<off_t, char> written;  // every byte written, by offset
    int fd = ::open(mount.file().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint64_t seed = 1;
    for (const Piece &p : pieces) {
        std::string bytes = test::random_bytes(p.size, seed++);
        pwrite_all(fd, bytes, p.offset);
        for (size_t i = 0; i < p.size; i++) written[p.offset + static_cast<off_t>(i)] = bytes[i];
    }
    ASSERT_EQ(fsync(fd), 0);
    close(fd);
    EXPECT_EQ(mount.unmount(), 0);

    const std::string index = test::read_file(mount.index());
    const std::string data = test::read_file(mount.data());
    mount.remount();
    fd = ::open(mount.file().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    auto expected = [&](off_t from, size_t size) {
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; i++) {
            auto it = written.find(from + static_cast<off_t>(i));
            if (it != written.end()) bytes[i] = it->second;
        }
        return bytes;
    };
    for (const Piece &p : pieces) {
        SCOPED_TRACE(p.offset);
        // One block either side as well, to see what was never written.
        off_t from = std::max<off_t>(0, p.offset - 4096);
        size_t size = p.size + 8192;
        // Past the reported size the file ends for readers; the bytes are
        // in the backing files all the same.
        EXPECT_TRUE(test::stored_bytes(mount.index(), mount.data(), from, size) == expected(from, size));
        if (from >= 1073741824) continue;
        size = std::min<size_t>(size, static_cast<size_t>(1073741824 - from));
        EXPECT_TRUE(pread_all(fd, size, from) == expected(from, size));
    }
    // A block never written reads as zeros and changes nothing.
    EXPECT_EQ(pread_all(fd, 4096, off_t{900} << 20), std::string(4096, '\0'));
    close(fd);
    EXPECT_EQ(mount.unmount(), 0);
    EXPECT_EQ(test::read_file(mount.index()), index);
    EXPECT_EQ(test::read_file(mount.data()), data);
}

// fusermount -u returns before the server it unmounted has ended and let go
// of its files: a start on them right after waits for it instead of being
// refused. The shim keeps the old server for 2 s past its unmount.
TEST(MountTest, StartRightAfterAnUnmountServes) {
    QUORLET_REQUIRE_MOUNT();
    test::TempDir dir;
    test::Mount first(dir.path(), {}, {"env", "LD_PRELOAD=" + EXIT_DELAY_SHIM, "QUORLET_EXIT_DELAY_MS=2000"});
    int fd = ::open(first.file().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    pwrite_all(fd, "first", 4096 * 3);
    close(fd);
    first.unmount_without_waiting();
    ASSERT_EQ(kill(first.server(), 0), 0) << "the first server had ended already: nothing to wait for";
    test::Mount second(dir.path());
    fd = ::open(second.file().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pread_all(fd, 5, 4096 * 3), "first");
    close(fd);
    EXPECT_EQ(first.unmount(), 0);
    EXPECT_EQ(second.unmount(), 0);
}

// A server whose mount was copied into another mount namespace (unshare -m,
// a container started while it was mounted) serves on after its unmount
// here. A start on its files waits for it a few seconds, then is refused,
// naming it and the other namespace.
TEST(MountTest, StartBesideAServerMountedOnlyInAnotherNamespace) {
    QUORLET_REQUIRE_MOUNT();
    QUORLET_REQUIRE_ROOT("a mount namespace");
    test::TempDir dir;
    test::Mount mount(dir.path());
    // The copy holds every mount there was; it keeps this test's alone, so
    // that no other test's server or file system lives on in it.
    const std::string temp = std::filesystem::canonical(std::filesystem::temp_directory_path()).string() + "/";
    const std::string kept = std::filesystem::canonical(mount.mountpoint());
    const std::string keep_only =
        "findmnt -rn -o TARGET | awk -v temp=\"$1\" -v kept=\"$2\" 'index($0, temp) == 1 && $0 != kept' | "
        "sort -r | xargs -r -n 1 umount -l; exec sleep 600";
    const pid_t keeper = fork();
    if (keeper == 0) {
        execlp("unshare", "unshare", "--mount", "--propagation", "private", "sh", "-c", keep_only.c_str(), "sh",
               temp.c_str(), kept.c_str(), nullptr);
        _exit(127);
    }
    test::Defer end_keeper([keeper] {
        kill(keeper, SIGKILL);
        waitpid(keeper, nullptr, 0);
    });
    const std::string keeper_proc = "/proc/" + std::to_string(keeper);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::filesystem::read_symlink(keeper_proc + "/ns/mnt") ==
               std::filesystem::read_symlink("/proc/self/ns/mnt") ||
           test::read_file(keeper_proc + "/comm") != "sleep\n") {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "unshare did not make its mount namespace";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(test::read_file(keeper_proc + "/mountinfo").find(" " + kept + " "), std::string::npos)
        << "the other namespace has no copy of the mount";
    mount.unmount_without_waiting();
    EXPECT_FALSE(test::is_mounted(mount.mountpoint()));

    std::filesystem::create_directory(dir / "mnt2");
    test::Result refused = test::run({test::BINARY, "quorlet.idx", "quorlet.dat", "mnt2"}, dir.path());
    EXPECT_EQ(refused.status, 14) << refused.err;
    EXPECT_EQ(refused.out, "cannot open file for writing\n");
    EXPECT_NE(refused.err.find("(PID " + std::to_string(mount.server()) + ")"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("another mount namespace may hold the volume"), std::string::npos) << refused.err;
    EXPECT_FALSE(test::is_mounted(dir / "mnt2"));

    // The copy gone, the server ends.
    kill(keeper, SIGKILL);
    EXPECT_EQ(mount.unmount(), 0);
}
