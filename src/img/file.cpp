// Sections: descriptors; opening and locking; transfers; names.
#include "img/file.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "volume/pair.h"

namespace img {

// Wraps the system calls that commands make on files and turns their failures into an Error that
// names the path. An Fd owns a descriptor from its opening on; the lock, transfer and search
// functions only borrow it. Transfers pass explicit positions to pread and pwrite, so the file
// offset, which the searches for data and holes move, does not matter to them. for_each_data asks
// for the extent map first and falls back to next_data and next_hole where there is none.
std::string describe(const std::string &path, int err) { return path + ": " + strerror(err); }

// -- descriptors -----------------------------------------------------------------

Fd &Fd::operator=(Fd &&other) noexcept {
    // Moved onto itself, the object would close its own descriptor in reset() and be left with -1.
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

// Ownership goes to the caller: with fd_ at -1 the destructor closes nothing.
int Fd::release() { return std::exchange(fd_, -1); }

void Fd::reset() {
    if (fd_ >= 0) close(fd_);
    // A later reset(), such as the destructor's, must not close the same number again, which may
    // by then belong to another open file.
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
    // The result is 0 or a negated errno; errno itself is not consulted.
    int locked = pair::lock(fd.get(), kind == LOCK_EX);
    if (locked == 0) return;
    if (locked == -EWOULDBLOCK) throw Error(path + " is in use by a running quorletfs; unmount it first");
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
    return open_regular(path, O_RDONLY);
}

// -- transfers -------------------------------------------------------------------

size_t read_at(int fd, const std::string &path, char *buf, size_t count, off_t position) {
    size_t done = 0;
    while (done < count) {
        // A short read moves buffer and position alike: when 4 of 10 bytes arrive, the next call
        // asks for 6 at position + 4.
        ssize_t got = pread(fd, buf + done, count - done, position + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw Error(describe(path, errno));
        // End of file: the caller gets fewer bytes than count and has to compare, as no error is
        // raised.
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
        done += static_cast<size_t>(put);
    }
}

off_t next_data(int fd, const std::string &path, off_t position) {
    off_t at = lseek(fd, position, SEEK_DATA);
    if (at >= 0) return at;
    // No data lies between position and the end of the file, or position is past that end.
    if (errno == ENXIO) return -1;
    // Without SEEK_DATA the whole rest counts as data, which costs reading zeros but misses
    // nothing.
    if (errno == EINVAL) return position;
    throw Error(describe(path, errno));
}

off_t next_hole(int fd, const std::string &path, off_t position, off_t length) {
    off_t at = lseek(fd, position, SEEK_HOLE);
    // The file may reach beyond length: a hole at 12288 with length 8192 gives 8192.
    if (at >= 0) return std::min(at, length);
    if (errno == EINVAL || errno == ENXIO) return length;
    throw Error(describe(path, errno));
}

namespace {

// Walks the extent map; false, having called each for nothing, where the
// file system has none.
bool for_each_extent(int fd, const std::string &path, off_t length, const std::function<void(off_t, off_t)> &each) {
    constexpr unsigned EXTENTS = 512;  // 28 KiB of map per call
    // The extents follow the header directly in memory, so one buffer has to hold both.
    std::vector<char> buffer(sizeof(fiemap) + EXTENTS * sizeof(fiemap_extent));
    auto *map = reinterpret_cast<fiemap *>(buffer.data());
    // A stretch is passed on only once the next extent is known not to
    // continue it: neighbouring extents make one stretch, as for SEEK_HOLE.
    off_t start = -1, end = -1;
    for (off_t at = 0; at < length;) {
        *map = fiemap{};
        map->fm_start = static_cast<uint64_t>(at);
        map->fm_length = static_cast<uint64_t>(length - at);
        // Pages written but not yet given extents (delayed allocation,
        // preallocated extents written into) would be missed.
        map->fm_flags = at == 0 ? FIEMAP_FLAG_SYNC : 0;
        map->fm_extent_count = EXTENTS;
        if (ioctl(fd, FS_IOC_FIEMAP, map) != 0) {
            // Falling back is possible only on the first call. Later, each may already have been
            // given stretches, and seeking from 0 would pass them on twice.
            if (at == 0 && (errno == EOPNOTSUPP || errno == ENOTTY || errno == EINVAL)) return false;
            throw Error(describe(path, errno));
        }
        // Only a hole is left up to length.
        if (map->fm_mapped_extents == 0) break;
        bool last = false;
        for (unsigned i = 0; i < map->fm_mapped_extents; i++) {
            const fiemap_extent &extent = map->fm_extents[i];
            const auto from = static_cast<off_t>(extent.fe_logical);
            const off_t to = std::min(length, from + static_cast<off_t>(extent.fe_length));
            last = last || (extent.fe_flags & FIEMAP_EXTENT_LAST) != 0;
            // Every extent has to move at forward; otherwise the outer loop could ask for the same
            // range forever.
            if (to <= at) throw Error(path + ": its file system's map of extents goes back");
            at = to;
            // Reads as zeros: a hole to SEEK_DATA too.
            if ((extent.fe_flags & FIEMAP_EXTENT_UNWRITTEN) != 0 || from >= length) continue;
            // Extents 0-4096 and 4096-12288 become one call each(0, 12288). A hole or an unwritten
            // extent between two others leaves end behind from, so they stay apart.
            if (from == end) {
                end = to;
                continue;
            }
            if (start >= 0) each(start, end);
            start = std::max<off_t>(from, 0), end = to;
        }
        if (last) break;
    }
    // The last stretch has no successor to push it out; start is still -1 when no data was found.
    if (start >= 0) each(start, end);
    return true;
}

}  // namespace

void for_each_data(int fd, const std::string &path, off_t length, const std::function<void(off_t, off_t)> &each) {
    if (for_each_extent(fd, path, length, each)) return;
    for (off_t at = 0; at < length;) {
        const off_t data = next_data(fd, path, at);
        if (data < 0 || data >= length) break;
        // Where seeking knows no holes, data is 0 and this gives length, so each gets the whole
        // range in one call.
        at = next_hole(fd, path, data, length);
        each(data, at);
    }
}

off_t file_length(const Fd &fd, const std::string &path) {
    struct stat st;
    if (fstat(fd.get(), &st) != 0) throw Error(describe(path, errno));
    return st.st_size;
}

off_t disk_size(const Fd &fd, const std::string &path) {
    struct stat st;
    if (fstat(fd.get(), &st) != 0) throw Error(describe(path, errno));
    // st_blocks counts units of 512 bytes, whatever block size the file system uses.
    return static_cast<off_t>(st.st_blocks) * 512;
}

bool all_zero(const char *buf, size_t count) {
    static const char zeros[4096] = {};
    for (size_t done = 0; done < count; done += sizeof(zeros)) {
        // The last piece may be short: 5000 bytes are compared as 4096 and 904. A count of 0 gives
        // true.
        size_t size = std::min(sizeof(zeros), count - done);
        if (memcmp(buf + done, zeros, size) != 0) return false;
    }
    return true;
}

// -- names -----------------------------------------------------------------------

bool same_file(const std::string &a, const std::string &b) {
    struct stat sa, sb;
    // Device and inode together identify a file; stat follows links, and a path that cannot be
    // examined makes the answer false.
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::string resolve_links(const std::string &path) {
    int err;
    std::string at = pair::resolve_links(path, &err);
    if (err != 0) throw Error(describe(at, -err));
    return at;
}

}  // namespace img
