// nullfs: the floor for the benchmark. It shows the same namespace as
// quorletfs and is mounted the same way, but reads give zeros and writes
// store nothing, so its figures are what the FUSE library costs by itself.
//   nullfs mountpoint
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "server/view.h"

namespace {

int null_read(const char *path, char *buf, size_t size, off_t, fuse_file_info *) {
    if (strcmp(path, view::SERVED_PATH) != 0) return -ENOENT;
    memset(buf, 0, size);
    return static_cast<int>(size);
}

int null_write(const char *path, const char *, size_t size, off_t, fuse_file_info *) {
    return strcmp(path, view::SERVED_PATH) != 0 ? -ENOENT : static_cast<int>(size);
}

int null_flush(const char *, fuse_file_info *) { return 0; }

int null_fsync(const char *, int, fuse_file_info *) { return 0; }

const fuse_operations operations = {
    .getattr = view::getattr,
    .open = view::open,
    .read = null_read,
    .write = null_write,
    .flush = null_flush,
    .fsync = null_fsync,
    .readdir = view::readdir,
};

}  // namespace

int main(int argc, char *argv[]) {
    if (argc != 2) {
        printf("usage: %s mountpoint\n", argc > 0 ? argv[0] : "nullfs");
        return 12;
    }
    return fuse_main_real(2, argv, &operations, sizeof(operations), nullptr);
}
