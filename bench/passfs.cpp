// passfs: the pass-through floor for the benchmark. It shows the same
// namespace as quorletfs, mounted the same way, and serves quorlet.fs from a
// plain file with one pread or pwrite per request, so the store's own cost
// is the difference to it on jobs that move data.
//   passfs file mountpoint
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "server/view.h"

namespace {

int backing_fd = -1;

int pass_read(const char *path, char *buf, size_t size, off_t offset, fuse_file_info *) {
    if (strcmp(path, view::SERVED_PATH) != 0) return -ENOENT;
    ssize_t got = pread(backing_fd, buf, size, offset);
    if (got < 0) return -errno;
    memset(buf + got, 0, size - static_cast<size_t>(got));
    return static_cast<int>(size);
}

int pass_write(const char *path, const char *buf, size_t size, off_t offset, fuse_file_info *) {
    if (strcmp(path, view::SERVED_PATH) != 0) return -ENOENT;
    ssize_t put = pwrite(backing_fd, buf, size, offset);
    return put < 0 ? -errno : static_cast<int>(put);
}

int pass_flush(const char *, fuse_file_info *) { return 0; }

int pass_fsync(const char *, int datasync, fuse_file_info *) {
    return (datasync != 0 ? fdatasync(backing_fd) : fsync(backing_fd)) == 0 ? 0 : -errno;
}

const fuse_operations operations = {
    .getattr = view::getattr,
    .open = view::open,
    .read = pass_read,
    .write = pass_write,
    .flush = pass_flush,
    .fsync = pass_fsync,
    .readdir = view::readdir,
};

}  // namespace

int main(int argc, char *argv[]) {
    if (argc != 3) {
        printf("usage: %s file mountpoint\n", argc > 0 ? argv[0] : "passfs");
        return 12;
    }
    backing_fd = open(argv[1], O_RDWR | O_CREAT, 0644);
    if (backing_fd < 0) {
        perror(argv[1]);
        return 14;
    }
    argv[1] = argv[2];
    return fuse_main_real(2, argv, &operations, sizeof(operations), nullptr);
}
