// quorletfs-img: the files it opens offline, their descriptors, locks and
// transfers, and the error that ends a command.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>

namespace img {

// A failure that ends the command: main prints it after "quorletfs-img: ".
struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "path: strerror(err)".
std::string describe(const std::string &path, int err);

// A descriptor closed on destruction.
class Fd {
   public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept;
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;

    int get() const { return fd_; }
    int release();
    void reset();

   private:
    int fd_ = -1;
};

// Opens an existing regular file. O_NONBLOCK keeps a FIFO (or a device)
// from blocking the open before fstat can refuse it. Throws an Error that
// names path.
Fd open_regular(const std::string &path, int flags);

// Takes a lock of kind (LOCK_SH or LOCK_EX) without waiting, as the server
// takes its own (pair::lock: flock, or an OFD lock where flock is
// unsupported). A running quorletfs holds LOCK_EX on its backing files, so
// either kind fails while it serves them.
void lock(const Fd &fd, const std::string &path, int kind);

// Opens an existing regular file to take a lock of kind on it. An OFD lock
// taken exclusively needs a descriptor open for writing, so for LOCK_EX the
// file is opened for writing too where that is permitted (flock needs no
// write access).
Fd open_to_lock(const std::string &path, int kind);

// Reads count bytes at position, fewer only at the end of the file.
size_t read_at(int fd, const std::string &path, char *buf, size_t count, off_t position);
void write_at(int fd, const std::string &path, const char *buf, size_t count, off_t position);

// The first byte from position on that is not in a hole, or -1 when only a
// hole follows. A file system without SEEK_DATA has no holes.
off_t next_data(int fd, const std::string &path, off_t position);
// The first hole from position on (the file's end counts as one).
off_t next_hole(int fd, const std::string &path, off_t position, off_t length);
// Calls each(start, end) for every stretch of data in [0, length), in order,
// the stretches that SEEK_DATA and SEEK_HOLE find, but in one call per
// hundreds of them: from the file system's map of extents (FIEMAP, dirty
// pages written back first, preallocated extents as holes) where it keeps
// one, else by seeking.
void for_each_data(int fd, const std::string &path, off_t length, const std::function<void(off_t, off_t)> &each);

// The length of fd's file, and the bytes that it takes on its file system
// (st_blocks).
off_t file_length(const Fd &fd, const std::string &path);
off_t disk_size(const Fd &fd, const std::string &path);

// True when the count bytes at buf are all zero.
bool all_zero(const char *buf, size_t count);

// True when both paths name one existing file.
bool same_file(const std::string &a, const std::string &b);

// The name that path finally leads to through symbolic links; it need not
// exist. Throws an Error for a loop or a link that cannot be read.
std::string resolve_links(const std::string &path);

}  // namespace img
