// Sections: names; presence; locks; contents; descriptors.
#include "volume/pair.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <vector>

#include "volume/format.h"

namespace pair {

// -- names, and the command that completes a waiting convert ---------------

std::string resolve_links(const std::string &path, int *err) {
    *err = 0;
    std::string at = path;
    // As many hops as the kernel follows before ELOOP.
    for (int hops = 0; hops < 40; hops++) {
        struct stat st;
        if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
        std::array<char, PATH_MAX> target;
        ssize_t length = readlink(at.c_str(), target.data(), target.size() - 1);
        if (length < 0) {
            *err = -errno;
            return at;
        }
        std::filesystem::path next(std::string(target.data(), static_cast<size_t>(length)));
        if (next.is_relative()) next = std::filesystem::path(at).parent_path() / next;
        at = next.string();
    }
    *err = -ELOOP;
    return path;
}

std::string ready_name(const std::string &index_path) {
    int err;
    return resolve_links(index_path, &err) + READY_SUFFIX;
}

bool convert_waits(const std::string &index_path) {
    struct stat st;
    return lstat(ready_name(index_path).c_str(), &st) == 0;
}

std::string shell_quote(const std::string &text) {
    auto plain = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               (c != '\0' && strchr("%+,-./:=@_", c) != nullptr);
    };
    if (!text.empty() && std::all_of(text.begin(), text.end(), plain)) return text;
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string completion_command(const std::string &index_path, const std::string &data_path) {
    const std::string pair = shell_quote(index_path) + " " + shell_quote(data_path);
    return "quorletfs-img convert -O quorlet " + pair + " " + pair;
}

// -- presence ----------------------------------------------------------------

namespace {

// -1 for a missing file, else its size (0 for anything but a regular file,
// which the open that follows refuses with its own reason).
off_t presence(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return errno == ENOENT ? -1 : 0;
    return S_ISREG(st.st_mode) ? st.st_size : 0;
}

// The name that path stands for: its links followed, and the directories
// that exist on the way resolved, so that two names of one file that does
// not exist yet compare equal.
std::string final_name(const std::string &path) {
    int err;
    const std::string target = resolve_links(path, &err);
    std::error_code error;
    std::filesystem::path name = std::filesystem::weakly_canonical(target, error);
    return error ? std::filesystem::path(target).lexically_normal().string() : name.string();
}

}  // namespace

std::optional<Refusal> check_distinct(const std::string &index_path, const std::string &data_path) {
    struct stat index, data;
    const bool same = stat(index_path.c_str(), &index) == 0 && stat(data_path.c_str(), &data) == 0
                          ? index.st_dev == data.st_dev && index.st_ino == data.st_ino
                          : final_name(index_path) == final_name(data_path);
    if (!same) return std::nullopt;
    return Refusal{index_path,
                   "the same file as the data file " + data_path + ": a volume is two files (nothing was created)"};
}

std::optional<Refusal> check_presence(const std::string &index_path, const std::string &data_path) {
    if (convert_waits(index_path))
        return Refusal{ready_name(index_path),
                       "the new index of an interrupted convert waits here: run quorletfs-img convert again to "
                       "complete it: " +
                           completion_command(index_path, data_path),
                       true};
    off_t index = presence(index_path), data = presence(data_path);
    if (index < 0 && data > 0)
        return Refusal{index_path, "missing, while the data file " + data_path +
                                       " holds blocks: a mistyped path? (nothing was created)"};
    if (data < 0 && index > 0)
        return Refusal{data_path, "missing, while the index " + index_path +
                                      " holds entries: a mistyped path? (nothing was created)"};
    return std::nullopt;
}

// -- locks ---------------------------------------------------------------------

int lock(int fd, bool exclusive) {
    int locked;
    while ((locked = flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (locked == 0) return 0;
    if (errno == EWOULDBLOCK) return -EWOULDBLOCK;
    // Some file systems (some FUSE and network ones) refuse flock but take
    // record locks; two servers on one pair would hand out the same slots.
    struct flock range = {};
    range.l_type = static_cast<short>(exclusive ? F_WRLCK : F_RDLCK);
    range.l_whence = SEEK_SET;
    while ((locked = fcntl(fd, F_OFD_SETLK, &range)) != 0 && errno == EINTR) {
    }
    if (locked == 0) return 0;
    return errno == EAGAIN || errno == EACCES ? -EWOULDBLOCK : -errno;
}

std::string lock_cause(int result) {
    if (result == -EWOULDBLOCK) return HELD;
    return std::string("cannot be locked against a second server: ") + strerror(-result);
}

namespace {

// A small file of /proc whole, or what could be read of it: a process can
// end while it is read.
std::string proc_text(const std::filesystem::path &path) {
    std::string text;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    std::array<char, 4096> buf;
    for (ssize_t got; (got = read(fd, buf.data(), buf.size())) > 0 || (got < 0 && errno == EINTR);)
        if (got > 0) text.append(buf.data(), static_cast<size_t>(got));
    close(fd);
    return text;
}

// What one process's open files show in /proc/PID/fdinfo: whether one of
// them holds a lock on the file, and the FUSE connections among them.
struct OpenFiles {
    bool holds_lock = false;
    std::vector<std::string> connections;  // "MAJOR:MINOR", as mountinfo names a mount's device
};

// The inode number in a held lock's line of fdinfo, as in
//   lock:\t1: FLOCK  ADVISORY  WRITE 1234 fe:00:5678 0 EOF
// (or OFDLCK, POSIX), or 0 for a waiter's line, which has "->" after the
// number. The PID in it is the process that took the lock, which for a
// server is its parent before it went to the background, and -1 for an OFD
// lock: the holder is the process whose open file shows the line. Its device
// is the file system's, which need not be what stat gives (btrfs
// subvolumes).
unsigned long long locked_inode(const std::string &line) {
    std::istringstream words(line.substr(line.find(':') + 1));
    for (std::string word; words >> word;) {
        if (word == "->") return 0;
        unsigned major_number, minor_number;
        unsigned long long inode;
        int used = 0;
        if (sscanf(word.c_str(), "%x:%x:%llu%n", &major_number, &minor_number, &inode, &used) == 3 &&
            static_cast<size_t>(used) == word.size())
            return inode;
    }
    return 0;
}

// Whether the open file at path (/proc/PID/fd/N) is file. Only asked of a
// file whose lock names file's inode number, so that no other file, which
// could be on a FUSE mount whose server hangs, is stat'ed.
bool same_file(const std::filesystem::path &path, const struct stat &file) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && st.st_dev == file.st_dev && st.st_ino == file.st_ino;
}

OpenFiles open_files(const std::filesystem::path &process, const struct stat &file) {
    OpenFiles found;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(process / "fdinfo", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        std::istringstream lines(proc_text(it->path()));
        for (std::string line; std::getline(lines, line);) {
            unsigned long long device;
            if (line.rfind("lock:", 0) == 0 && locked_inode(line) == file.st_ino &&
                same_file(process / "fd" / it->path().filename(), file))
                found.holds_lock = true;
            // The kernel's own encoding of the device: 12 bits of major, 20 of minor.
            if (sscanf(line.c_str(), "fuse_connection: %llu", &device) == 1)
                found.connections.push_back(std::to_string(device >> 20) + ":" + std::to_string(device & 0xfffff));
        }
    }
    return found;
}

// Whether a mount of this mount namespace has one of these devices
// (mountinfo's third field).
bool mounted_here(const std::vector<std::string> &devices) {
    std::istringstream lines(proc_text("/proc/self/mountinfo"));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string id, parent, device;
        if (fields >> id >> parent >> device && std::find(devices.begin(), devices.end(), device) != devices.end())
            return true;
    }
    return false;
}

}  // namespace

LockHolder lock_holder(int fd) {
    LockHolder holder;
    struct stat file;
    if (fstat(fd, &file) != 0) return holder;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        OpenFiles files = open_files(it->path(), file);
        // Processes that share the locked open file (a fork) all show it;
        // the one with a FUSE connection is the server.
        if (!files.holds_lock || (holder.pid != 0 && (holder.serving || files.connections.empty()))) continue;
        holder.pid = std::stoi(name);
        std::string program = proc_text(it->path() / "comm");
        holder.program = program.substr(0, program.find('\n'));
        holder.serving = !files.connections.empty();
        holder.mounted_here = mounted_here(files.connections);
    }
    return holder;
}

std::string held_cause(const LockHolder &holder) {
    if (holder.pid == 0) return HELD;
    const std::string pid = " (PID " + std::to_string(holder.pid) + ")";
    if (holder.program != "quorletfs")
        return "held by " + (holder.program.empty() ? std::string("another process") : holder.program) + pid;
    if (holder.serving && !holder.mounted_here)
        return HELD + pid +
               ", which is not mounted in this mount namespace: another mount namespace may hold the volume";
    return HELD + pid;
}

// -- contents ------------------------------------------------------------------

namespace {

void scan_entries(const unsigned char *bytes, size_t count, off_t data_length, IndexScan *scan) {
    for (size_t i = 0; i < count; i += store::ENTRY_SIZE) {
        off_t entry = store::decode_entry(bytes + i, std::min(store::ENTRY_SIZE, count - i));
        if (entry == 0) continue;
        if (!store::is_slot_entry(entry)) {
            scan->corrupt++;
            continue;
        }
        scan->valid++;
        if (entry < data_length) scan->inside++;
        scan->highest_slot = std::max(scan->highest_slot, entry / store::BLOCK_SIZE);
    }
}

}  // namespace

ssize_t read_fully(int fd, void *buf, size_t count, off_t position) {
    size_t done = 0;
    while (done < count) {
        ssize_t got = pread(fd, static_cast<char *>(buf) + done, count - done, position + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -errno;
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

int slot_zero_empty(int data_fd) {
    std::array<unsigned char, store::BLOCK_SIZE> bytes;
    ssize_t got = read_fully(data_fd, bytes.data(), bytes.size(), 0);
    if (got < 0) return static_cast<int>(got);
    return std::all_of(bytes.begin(), bytes.begin() + got, [](unsigned char c) { return c == 0; }) ? 1 : 0;
}

bool looks_foreign(uint64_t valid, uint64_t corrupt) {
    return (corrupt > FOREIGN_CORRUPT && corrupt > valid) || (corrupt > 0 && valid == 0);
}

int scan_index(int index_fd, off_t length, IndexScan *scan, off_t data_length) {
    const off_t end = std::min(length, store::index_position(store::OFFSET_LIMIT));
    std::vector<unsigned char> chunk(size_t{1} << 20);
    off_t position = 0;
    while (position < end) {
        off_t data = lseek(index_fd, position, SEEK_DATA);
        if (data < 0 && errno == ENXIO) break;
        off_t hole = data < 0 ? end : lseek(index_fd, data, SEEK_HOLE);
        if (data < 0 || hole < 0) {
            // No hole detection here: read everything.
            data = position;
            hole = end;
        }
        // Holes are whole file-system blocks; stay on entry boundaries anyway.
        data -= data % static_cast<off_t>(store::ENTRY_SIZE);
        for (position = std::max(position, data); position < std::min(hole, end);) {
            size_t want = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(chunk.size()), end - position));
            ssize_t got = read_fully(index_fd, chunk.data(), want, position);
            if (got < 0) return static_cast<int>(got);
            if (got == 0) return 0;
            scan_entries(chunk.data(), static_cast<size_t>(got), data_length, scan);
            position += got;
        }
    }
    return 0;
}

bool holds_no_block(uint64_t valid, uint64_t inside) { return valid > 0 && inside == 0; }

std::string holds_no_block_cause(const std::string &index_path, const std::string &data_path, uint64_t valid,
                                 off_t data_length) {
    const std::string blocks = valid == 1 ? "the one block" : "the " + std::to_string(valid) + " blocks";
    return "holds none of " + blocks + " that " + index_path + " names (" + std::to_string(data_length) +
           " bytes long, every entry at or past its end): a mistyped data path? If it is this volume's data file, "
           "its blocks are lost, and quorletfs-img check -r leaks --force " +
           shell_quote(index_path) + " " + shell_quote(data_path) + " clears the entries";
}

std::optional<Refusal> check_blocks(const std::string &index_path, const std::string &data_path) {
    struct stat data;
    if (stat(data_path.c_str(), &data) != 0) return std::nullopt;
    int index_fd = ::open(index_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (index_fd < 0) return std::nullopt;
    struct stat index;
    IndexScan scan;
    bool scanned = fstat(index_fd, &index) == 0 && scan_index(index_fd, index.st_size, &scan, data.st_size) == 0;
    close(index_fd);
    if (!scanned || !holds_no_block(scan.valid, scan.inside)) return std::nullopt;
    return Refusal{data_path, holds_no_block_cause(index_path, data_path, scan.valid, data.st_size)};
}

// -- descriptors -----------------------------------------------------------------

bool take_standard_descriptors() {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // Those below fd are open, so the lowest free descriptor is fd.
        if (::open("/dev/null", O_RDWR) < 0) return false;
    }
    return true;
}

}  // namespace pair
