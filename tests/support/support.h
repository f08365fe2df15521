// Helpers shared by the tests: temporary directories, whole-file access, the
// backing files decoded, running a program, a mounted volume that always
// unmounts, and a syslog socket to listen on.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test {

// A fresh directory, removed with everything in it on destruction.
class TempDir {
   public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

   private:
    std::string path_;
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);
bool file_exists(const std::string &path);
// Creates (or truncates) path as a sparse file of length bytes.
void write_sparse(const std::string &path, off_t length);
// Writes bytes at offset into an existing file.
void write_at(const std::string &path, const std::string &bytes, off_t offset);
off_t file_size(const std::string &path);

// The index file's entries, decoded; a partial last entry counts as the
// Index format says (missing high-order bytes are zero).
std::vector<int64_t> index_entries(const std::string &path);
std::string encode_entries(const std::vector<int64_t> &entries);

// The served file's bytes at offset as the backing files hold them, decoded
// independently of the store: zeros for blocks never written and for bytes
// beyond the end of the data file.
std::string stored_bytes(const std::string &index_path, const std::string &data_path, off_t offset, size_t size);

// A volume's served blocks, decoded once from whole backing files, as
// stored_bytes decodes them: entries[b] is block b's index entry.
struct ServedBlocks {
    ServedBlocks(const std::string &index_path, const std::string &data_path);
    // Whether block b has a slot.
    bool stored(size_t b) const;
    // Block b's 4096 bytes: zeros for a block never written and for bytes
    // beyond the end of the data file.
    std::string block(size_t b) const;

    std::vector<int64_t> entries;
    std::string data;
};

// A test's name made from a case's description: its letters and digits,
// each run of other characters one '_'.
std::string case_name(const char *description);

// Deterministic pseudo-random bytes.
std::string random_bytes(size_t count, uint64_t seed);

struct Result {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs argv[0] (looked up on PATH when it has no slash) in cwd, with no
// standard input, and waits for it.
Result run(const std::vector<std::string> &argv, const std::string &cwd = "");

extern const std::string BINARY;
extern const std::string IMG_BINARY;

// Runs quorletfs-img with args.
Result img(const std::vector<std::string> &args);

// A volume served by the real binary on dir/mnt, with the backing files
// dir/quorlet.idx and dir/quorlet.dat named relative to dir. The destructor
// unmounts (fusermount -u, else umount -l) and reaps the server. A launcher
// ("env", "LD_PRELOAD=...", or "prlimit", "--fsize=N") runs the binary, on
// every start.
class Mount {
   public:
    explicit Mount(const std::string &dir, std::vector<std::string> extra_args = {},
                   std::vector<std::string> launcher = {});
    ~Mount();
    Mount(const Mount &) = delete;
    Mount &operator=(const Mount &) = delete;

    std::string mountpoint() const { return mountpoint_; }
    std::string file() const { return mountpoint_ + "/quorlet.fs"; }
    std::string index() const { return dir_ + "/quorlet.idx"; }
    std::string data() const { return dir_ + "/quorlet.dat"; }
    pid_t server() const { return server_; }
    const Result &launch() const { return launch_; }

    // Ends the server with SIGKILL and detaches the dead mount.
    void kill();
    // Unmounts and waits for the server to end; returns its exit status.
    int unmount();
    // Unmounts as fusermount -u does, without waiting for the server to
    // end; unmount() (or the destructor) then only waits for it.
    void unmount_without_waiting();
    // Serves the same backing files again.
    void remount();

   private:
    void start();

    std::string dir_;
    std::string mountpoint_;
    std::vector<std::string> extra_args_;
    std::vector<std::string> launcher_;
    Result launch_;
    pid_t server_ = -1;
    bool mounted_ = false;
    bool ending_ = false;  // unmounted, the server not yet waited for
};

bool is_mounted(const std::string &path);

// Runs a cleanup when it goes out of scope, on failure too.
class Defer {
   public:
    explicit Defer(std::function<void()> cleanup) : cleanup_(std::move(cleanup)) {}
    ~Defer() { cleanup_(); }
    Defer(const Defer &) = delete;
    Defer &operator=(const Defer &) = delete;

   private:
    std::function<void()> cleanup_;
};

// Unmounts a mount that the test made itself (lazily if it is busy).
// Another test's new mount namespace may hold a copy of the mount, which
// keeps its file system alive, its last writes not yet on its device: both
// wait, a while, until nothing holds the device any more.
void unmount_path(const std::string &path);
// The same, but the unmount must succeed: it throws if it does not.
void unmount_or_throw(const std::string &path);

// A 1 MiB tmpfs mounted on a new directory, path; unmounted on destruction.
class SmallDisk {
   public:
    explicit SmallDisk(const std::string &path);
    ~SmallDisk() { unmount_path(path_); }
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;

   private:
    std::string path_;
};

// A file attached to a free loop device (with --direct-io=on when asked);
// detached when destroyed.
class LoopDevice {
   public:
    explicit LoopDevice(const std::string &file, bool direct_io = false);
    ~LoopDevice() { run({"losetup", "-d", device_}); }
    LoopDevice(const LoopDevice &) = delete;
    LoopDevice &operator=(const LoopDevice &) = delete;
    const std::string &device() const { return device_; }

   private:
    std::string device_;
};

// A datagram socket bound at path, as syslogd's /dev/log, read as it goes
// unless stalled: a sender blocks once ten datagrams wait unread
// (net.unix.max_dgram_qlen). The socket is removed on destruction.
class SyslogListener {
   public:
    explicit SyslogListener(const std::string &path);
    ~SyslogListener();
    SyslogListener(const SyslogListener &) = delete;
    SyslogListener &operator=(const SyslogListener &) = delete;

    // Stops reading and fills the queue with datagrams of its own, as a
    // journal that has stopped would leave it: nothing more fits. Returns
    // how many it took to fill it.
    int stall();
    // Takes in everything queued, then reads as it goes again.
    void resume();

    // Every message received, once one that contains until has come or
    // timeout has passed.
    std::vector<std::string> messages(const std::string &until, std::chrono::seconds timeout);

   private:
    void read();
    // Takes in one datagram; returns whether there was one.
    bool receive(int flags);

    std::string path_;
    int fd_;
    std::atomic<bool> stopping_ = false;
    std::mutex reading_;  // held by the reader from its last look at stalled_ to its recv
    std::atomic<bool> stalled_ = false;
    std::mutex lock_;
    std::condition_variable arrived_;
    std::vector<std::string> messages_;  // guarded by lock_
    std::thread reader_;
};

// A fresh directory, named by its real path as the server names files in
// what it logs, holding dev/ with a SyslogListener on dev/log: the /dev of a
// server run in a mount namespace of its own.
class SyslogDir {
   public:
    SyslogDir();
    const std::string &path() const { return path_; }
    SyslogListener &log() { return log_; }

   private:
    TempDir temp_;
    std::string path_;
    SyslogListener log_;
};

// Why tests that mount cannot run here, or "" when they can: they need
// /dev/fuse to open for reading and writing, and fusermount (setuid root
// unless running as root).
std::string mount_unavailable();
// Why a test that needs root for what (loop devices, a tmpfs, mount(8))
// cannot run here, or "" when running as root.
std::string root_unavailable(const std::string &what);

}  // namespace test

// At the start of a test (they return from it): skip, with the reason, where
// the test cannot run, so it shows as skipped rather than failed or passed.
#define QUORLET_REQUIRE_MOUNT()                                                             \
    do {                                                                                    \
        if (std::string why = test::mount_unavailable(); !why.empty()) GTEST_SKIP() << why; \
    } while (0)
#define QUORLET_REQUIRE_ROOT(what)                                                             \
    do {                                                                                       \
        if (std::string why = test::root_unavailable(what); !why.empty()) GTEST_SKIP() << why; \
    } while (0)
