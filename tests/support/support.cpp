#include "support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace test {

const std::string BINARY = QUORLETFS_BINARY;
const std::string IMG_BINARY = QUORLETFS_IMG_BINARY;

namespace {

using Clock = std::chrono::steady_clock;

std::set<pid_t> claimed_servers;

// Waits up to timeout for pid to end; returns its status as run() reports
// it, or -1 if it is still running.
int wait_for(pid_t pid, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        int status;
        pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (got < 0) return -1;
        if (Clock::now() > deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The server that the launcher left behind: as a child subreaper we inherit
// it when the launcher exits.
pid_t find_server() {
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...
        auto close = line.rfind(')');
        auto open = line.find('(');
        if (close == std::string::npos || open == std::string::npos) continue;
        std::string comm = line.substr(open + 1, close - open - 1);
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t ppid;
        rest >> state >> ppid;
        pid_t pid = std::stoi(name);
        if (comm == "quorletfs" && ppid == getpid() && state != 'Z' && !claimed_servers.count(pid)) return pid;
    }
    return -1;
}

// Detaches a FUSE mount, lazily if the server is gone or the mount busy.
void detach(const std::string &mountpoint) {
    if (run({"fusermount", "-u", mountpoint}).status != 0) run({"umount", "-l", mountpoint});
}

}  // namespace

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorlet-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

bool file_exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void write_sparse(const std::string &path, off_t length) {
    write_file(path, "");
    if (truncate(path.c_str(), length) != 0) throw std::runtime_error("cannot truncate " + path);
}

void write_at(const std::string &path, const std::string &bytes, off_t offset) {
    int fd = ::open(path.c_str(), O_WRONLY);
    bool ok = fd >= 0 && pwrite(fd, bytes.data(), bytes.size(), offset) == static_cast<ssize_t>(bytes.size());
    if (fd >= 0) close(fd);
    if (!ok) throw std::runtime_error("cannot write " + path);
}

off_t file_size(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
    return st.st_size;
}

std::vector<int64_t> index_entries(const std::string &path) {
    std::string bytes = read_file(path);
    std::vector<int64_t> entries;
    for (size_t i = 0; i < bytes.size(); i += 8) {
        uint64_t value = 0;
        for (size_t k = 0; k < 8 && i + k < bytes.size(); k++)
            value |= uint64_t{static_cast<unsigned char>(bytes[i + k])} << (8 * k);
        entries.push_back(static_cast<int64_t>(value));
    }
    return entries;
}

std::string encode_entries(const std::vector<int64_t> &entries) {
    std::string bytes;
    for (int64_t entry : entries)
        for (int k = 0; k < 8; k++) bytes.push_back(static_cast<char>(static_cast<uint64_t>(entry) >> (8 * k)));
    return bytes;
}

std::string stored_bytes(const std::string &index_path, const std::string &data_path, off_t offset, size_t size) {
    std::ifstream index(index_path, std::ios::binary);
    std::ifstream data(data_path, std::ios::binary);
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; i++) {
        off_t at = offset + static_cast<off_t>(i);
        unsigned char entry_bytes[8] = {};
        index.clear();
        index.seekg(at / 4096 * 8);
        index.read(reinterpret_cast<char *>(entry_bytes), 8);
        uint64_t entry = 0;
        for (int k = 0; k < 8; k++) entry |= uint64_t{entry_bytes[k]} << (8 * k);
        if (entry == 0) continue;
        data.clear();
        data.seekg(static_cast<off_t>(entry) + at % 4096);
        char c;
        if (data.get(c)) bytes[i] = c;
    }
    return bytes;
}

ServedBlocks::ServedBlocks(const std::string &index_path, const std::string &data_path)
    : entries(index_entries(index_path)), data(read_file(data_path)) {}

bool ServedBlocks::stored(size_t b) const { return b < entries.size() && entries[b] != 0; }

std::string ServedBlocks::block(size_t b) const {
    constexpr size_t BLOCK = 4096;
    std::string bytes(BLOCK, '\0');
    if (!stored(b)) return bytes;
    auto at = static_cast<size_t>(entries[b]);
    if (at < data.size()) bytes.replace(0, std::min<size_t>(BLOCK, data.size() - at), data, at, BLOCK);
    return bytes;
}

std::string case_name(const char *description) {
    std::string name;
    for (const char *at = description; *at != '\0'; at++) {
        bool plain = isalnum(static_cast<unsigned char>(*at)) != 0;
        if (plain || (!name.empty() && name.back() != '_')) name += plain ? *at : '_';
    }
    return name;
}

std::string random_bytes(size_t count, uint64_t seed) {
    std::string bytes(count, '\0');
    uint64_t state = seed;
    for (size_t i = 0; i < count; i++) {
        // splitmix64
        uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        bytes[i] = static_cast<char>(z ^ (z >> 31));
    }
    return bytes;
}

Result run(const std::vector<std::string> &argv, const std::string &cwd) {
    char out_path[] = "/tmp/quorlet-out-XXXXXX";
    char err_path[] = "/tmp/quorlet-err-XXXXXX";
    int out_fd = mkstemp(out_path);
    int err_fd = mkstemp(err_path);
    if (out_fd < 0 || err_fd < 0) throw std::runtime_error("mkstemp failed");
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = ::open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        std::vector<char *> args;
        for (const auto &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    Result result;
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    close(out_fd);
    close(err_fd);
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    unlink(out_path);
    unlink(err_path);
    return result;
}

Result img(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {IMG_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

namespace {

// The device that path is mounted from, or "" when nothing is mounted there.
std::string mounted_device(const std::string &path) {
    std::ifstream mounts("/proc/mounts");
    std::string device, where, rest;
    while (mounts >> device >> where && std::getline(mounts, rest))
        if (where == path) return device;
    return "";
}

// Waits, at most 10 s, until no file system holds device: a block device
// opens with O_EXCL only then.
void wait_until_released(const std::string &device) {
    if (device.rfind("/dev/", 0) != 0) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        const int fd = open(device.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
        if (fd >= 0) {
            close(fd);
            return;
        }
        if (errno != EBUSY || std::chrono::steady_clock::now() > deadline) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

bool is_mounted(const std::string &path) { return !mounted_device(path).empty(); }

void unmount_path(const std::string &path) {
    const std::string device = mounted_device(path);
    if (device.empty()) return;
    if (run({"umount", path}).status != 0) run({"umount", "-l", path});
    wait_until_released(device);
}

void unmount_or_throw(const std::string &path) {
    const std::string device = mounted_device(path);
    Result result = run({"umount", path});
    if (result.status != 0) throw std::runtime_error("umount " + path + " failed: " + result.err);
    wait_until_released(device);
}

SmallDisk::SmallDisk(const std::string &path) : path_(path) {
    std::filesystem::create_directory(path_);
    if (run({"mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", path_}).status != 0)
        throw std::runtime_error("cannot mount a tmpfs on " + path_);
}

LoopDevice::LoopDevice(const std::string &file, bool direct_io) {
    std::vector<std::string> argv = {"losetup", "--find", "--show"};
    if (direct_io) argv.push_back("--direct-io=on");
    argv.push_back(file);
    Result result = run(argv);
    if (result.status != 0) throw std::runtime_error("losetup failed: " + result.err);
    device_ = result.out.substr(0, result.out.find('\n'));
}

Mount::Mount(const std::string &dir, std::vector<std::string> extra_args, std::vector<std::string> launcher)
    : dir_(dir), mountpoint_(dir + "/mnt"), extra_args_(std::move(extra_args)), launcher_(std::move(launcher)) {
    std::filesystem::create_directory(mountpoint_);
    start();
}

Mount::~Mount() {
    if (mounted_ || ending_) unmount();
}

void Mount::start() {
    // The server detaches from the launcher; as subreaper we can reap it.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::vector<std::string> argv = launcher_;
    argv.insert(argv.end(), {BINARY, "quorlet.idx", "quorlet.dat", "mnt"});
    argv.insert(argv.end(), extra_args_.begin(), extra_args_.end());
    launch_ = run(argv, dir_);
    if (launch_.status != 0)
        throw std::runtime_error("quorletfs exited with " + std::to_string(launch_.status) + ": " + launch_.out +
                                 launch_.err);
    // A constructor that throws runs no destructor: detach whatever was
    // mounted before saying why.
    auto fail = [this](const std::string &why) {
        if (is_mounted(mountpoint_)) detach(mountpoint_);
        throw std::runtime_error(why);
    };
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!is_mounted(mountpoint_)) {
        if (Clock::now() > deadline) fail("volume did not appear in /proc/mounts");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    server_ = find_server();
    if (server_ < 0) fail("cannot find the serving process");
    claimed_servers.insert(server_);
    mounted_ = true;
}

void Mount::kill() {
    ::kill(server_, SIGKILL);
    wait_for(server_, std::chrono::seconds(10));
    claimed_servers.erase(server_);
    detach(mountpoint_);
    mounted_ = false;
}

int Mount::unmount() {
    if (!ending_) unmount_without_waiting();
    ending_ = false;
    int status = wait_for(server_, std::chrono::seconds(10));
    if (status < 0) {
        ::kill(server_, SIGKILL);
        wait_for(server_, std::chrono::seconds(10));
    }
    claimed_servers.erase(server_);
    return status;
}

void Mount::unmount_without_waiting() {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    // A file just closed can keep the mount busy for a moment.
    while (run({"fusermount", "-u", mountpoint_}).status != 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (is_mounted(mountpoint_)) run({"umount", "-l", mountpoint_});
    mounted_ = false;
    ending_ = true;
}

void Mount::remount() {
    if (mounted_ || ending_) unmount();
    start();
}

SyslogListener::SyslogListener(const std::string &path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (fd_ < 0 || path.size() >= sizeof(address.sun_path)) throw std::runtime_error("cannot make a socket");
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0)
        throw std::runtime_error("cannot bind " + path + ": " + strerror(errno));
    reader_ = std::thread([this] { read(); });
}

SyslogListener::~SyslogListener() {
    stopping_ = true;
    reader_.join();
    close(fd_);
    unlink(path_.c_str());
}

int SyslogListener::stall() {
    {
        std::lock_guard reading(reading_);
        stalled_ = true;
    }
    int filler = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    int queued = 0;
    while (queued < 100000 &&
           sendto(filler, "filler", 6, 0, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 6)
        queued++;
    close(filler);
    return queued;
}

void SyslogListener::resume() {
    std::lock_guard reading(reading_);
    while (receive(MSG_DONTWAIT)) {
    }
    stalled_ = false;
}

std::vector<std::string> SyslogListener::messages(const std::string &until, std::chrono::seconds timeout) {
    std::unique_lock guard(lock_);
    arrived_.wait_for(guard, timeout, [&] {
        return std::any_of(messages_.begin(), messages_.end(),
                           [&](const std::string &message) { return message.find(until) != std::string::npos; });
    });
    return messages_;
}

void SyslogListener::read() {
    while (!stopping_) {
        if (stalled_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        pollfd ready = {fd_, POLLIN, 0};
        if (poll(&ready, 1, 50) <= 0) continue;
        std::lock_guard reading(reading_);
        if (!stalled_) receive(MSG_DONTWAIT);
    }
}

bool SyslogListener::receive(int flags) {
    std::string buf(8192, '\0');
    ssize_t got = recv(fd_, buf.data(), buf.size(), flags);
    if (got <= 0) return false;
    std::lock_guard guard(lock_);
    messages_.push_back(buf.substr(0, static_cast<size_t>(got)));
    arrived_.notify_all();
    return true;
}

namespace {

// dir's real path, once it holds dev/.
std::string with_dev(const std::string &dir) {
    const std::string real = std::filesystem::canonical(dir);
    std::filesystem::create_directory(real + "/dev");
    return real;
}

}  // namespace

SyslogDir::SyslogDir() : path_(with_dev(temp_.path())), log_(path_ + "/dev/log") {}

std::string mount_unavailable() {
    int fd = ::open("/dev/fuse", O_RDWR);
    if (fd < 0) return std::string("needs /dev/fuse open for reading and writing: ") + strerror(errno);
    close(fd);
    const char *path = getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        struct stat st;
        if (stat((dir + "/fusermount").c_str(), &st) != 0) continue;
        // Without root, libfuse mounts and unmounts through the setuid helper.
        if (geteuid() != 0 && (st.st_mode & S_ISUID) == 0)
            return "needs fusermount setuid root: " + dir + "/fusermount";
        return "";
    }
    return "needs fusermount on PATH";
}

std::string root_unavailable(const std::string &what) {
    if (geteuid() == 0) return "";
    return "needs root for " + what + " (running as uid " + std::to_string(geteuid()) + ")";
}

}  // namespace test
