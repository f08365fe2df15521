// Sections: descriptors; opening and locking; transfers; names.
#include "img/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "volume/pair.h"

namespace img {

// Wraps the POSIX calls that the commands use on their files, and turns a failed call into an
// Error that names the path. A caller gets an Fd from open_regular or open_to_lock, passes it to
// lock, and hands its raw number to the transfers. Reads and writes carry their own position, so
// the seeks in next_data and next_hole, which move the descriptor's offset, do not disturb them.
std::string describe(const std::string &path, int err) { return path + ": " + strerror(err); }

// -- descriptors -----------------------------------------------------------------

Fd &Fd::operator=(Fd &&other) noexcept {
    // Without this test, a self-assignment would close the descriptor and then store -1.
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

// Leaves -1 behind, so this object's destructor does not close what the caller now owns.
int Fd::release() { return std::exchange(fd_, -1); }

void Fd::reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

// -- opening and locking ---------------------------------------------------------

Fd open_regular(const std::string &path, int flags) {
    Fd fd(::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) throw Error(describe(path, errno));
    struct stat st;
    if (fstat(fd.get(), &st) != 0) throw Error(describe(path, errno));
    if (!S_ISREG(st.st_mode)) throw Error(path + ": not a regular file");
    return fd;
}

void lock(const Fd &fd, const std::string &path, int kind) {
    int locked = pair::lock(fd.get(), kind == LOCK_EX);
    if (locked == 0) return;
    if (locked == -EWOULDBLOCK) throw Error(path + " is in use by a running quorletfs; unmount it first");
    // Reached when open_to_lock had to fall back to a read-only descriptor.
    if (locked == -EBADF && kind == LOCK_EX)
        throw Error(path +
                    ": cannot lock: its file system takes only record locks, and an exclusive one needs "
                    "write access to the file");
    throw Error(path + ": cannot lock: " + strerror(-locked));
}

Fd open_to_lock(const std::string &path, int kind) {
    if (kind == LOCK_EX) {
        try {
            return open_regular(path, O_RDWR);
        } catch (const Error &) {
            // Read-only to us: the open below says why if it is not that.
        }
    }
    // For LOCK_EX this is the second attempt: a missing file fails here again, and this Error
    // reaches the caller.
    return open_regular(path, O_RDONLY);
}

// -- transfers -------------------------------------------------------------------

size_t read_at(int fd, const std::string &path, char *buf, size_t count, off_t position) {
    size_t done = 0;
    while (done < count) {
        ssize_t got = pread(fd, buf + done, count - done, position + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw Error(describe(path, errno));
        // End of file: 4096 bytes asked at 8192 of a 10000-byte file return 1808.
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

void write_at(int fd, const std::string &path, const char *buf, size_t count, off_t position) {
    size_t done = 0;
    while (done < count) {
        ssize_t put = pwrite(fd, buf + done, count - done, position + static_cast<off_t>(done));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) throw Error(describe(path, errno));
        // A short write goes on where it stopped: after 1000 of 4096 bytes, the next call writes
        // 3096 at position + 1000.
        done += static_cast<size_t>(put);
    }
}

off_t next_data(int fd, const std::string &path, off_t position) {
    off_t at = lseek(fd, position, SEEK_DATA);
    if (at >= 0) return at;
    if (errno == ENXIO) return -1;
    // SEEK_DATA is unsupported here, so everything from position on counts as data.
    if (errno == EINVAL) return position;
    throw Error(describe(path, errno));
}

off_t next_hole(int fd, const std::string &path, off_t position, off_t length) {
    off_t at = lseek(fd, position, SEEK_HOLE);
    // Capped at length, so a file that has grown since it was measured yields no end beyond it.
    if (at >= 0) return std::min(at, length);
    if (errno == EINVAL || errno == ENXIO) return length;
    throw Error(describe(path, errno));
}

off_t file_length(const Fd &fd, const std::string &path) {
    struct stat st;
    if (fstat(fd.get(), &st) != 0) throw Error(describe(path, errno));
    return st.st_size;
}

off_t disk_size(const Fd &fd, const std::string &path) {
    struct stat st;
    if (fstat(fd.get(), &st) != 0) throw Error(describe(path, errno));
    // st_blocks counts units of 512 bytes, whatever the file system's block size; a sparse file
    // can give less than file_length.
    return static_cast<off_t>(st.st_blocks) * 512;
}

bool all_zero(const char *buf, size_t count) {
    static const char zeros[4096] = {};
    for (size_t done = 0; done < count; done += sizeof(zeros)) {
        // The last piece may be shorter: 10000 bytes are compared as 4096, 4096 and 1808. A count
        // of 0 gives true.
        size_t size = std::min(sizeof(zeros), count - done);
        if (memcmp(buf + done, zeros, size) != 0) return false;
    }
    return true;
}

// -- names -----------------------------------------------------------------------

bool same_file(const std::string &a, const std::string &b) {
    struct stat sa, sb;
    // Inode numbers are unique only within one device, so both must match. Links are followed, and
    // a path that cannot be examined gives false.
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::string resolve_links(const std::string &path) {
    int err;
    std::string at = pair::resolve_links(path, &err);
    if (err != 0) throw Error(describe(at, -err));
    return at;
}

}  // namespace img
