#include "server/view.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "server/store.h"

namespace view {

int getattr(const char *path, struct stat *st) {
    memset(st, 0, sizeof(*st));
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (strcmp(path, SERVED_PATH) == 0) {
        st->st_mode = S_IFREG | 0444;
        st->st_nlink = 1;
        st->st_size = store::VOLUME_SIZE;
        return 0;
    }
    return -ENOENT;
}

int readdir(const char *path, void *buf, fuse_fill_dir_t filler, off_t, fuse_file_info *) {
    if (strcmp(path, "/") != 0) return -ENOENT;
    // Offset 0 for every entry: the library gathers the whole listing at once.
    filler(buf, ".", nullptr, 0);
    filler(buf, "..", nullptr, 0);
    filler(buf, SERVED_PATH + 1, nullptr, 0);
    return 0;
}

int open(const char *path, fuse_file_info *) { return strcmp(path, SERVED_PATH) == 0 ? 0 : -ENOENT; }

namespace {

store::Handle *handle_of(const fuse_file_info *info) {
    return reinterpret_cast<store::Handle *>(static_cast<uintptr_t>(info->fh));
}

// The handle rides in fh, which the library hands back with every request
// on this open file and which nothing outside sees.
int open_file(const char *path, fuse_file_info *info) {
    if (int found = open(path, info); found != 0) return found;
    store::Handle *handle = store::open_handle();
    if (handle == nullptr) return -ENOMEM;
    info->fh = reinterpret_cast<uintptr_t>(handle);
    return 0;
}

// The library never asks for more than an int's worth of bytes at once.
int read(const char *path, char *buf, size_t size, off_t offset, fuse_file_info *) {
    if (strcmp(path, SERVED_PATH) != 0) return -ENOENT;
    return static_cast<int>(store::read_range(offset, buf, size));
}

// All or an error, never a short count: page-cache writeback (mmap, fsync)
// marks the pages clean and a loop device completes its request on any
// positive count, so bytes not stored would be lost without a word. An error
// tells the caller that some or none of its bytes may be there. writepage
// marks the kernel writing back its cached pages, which tells every open
// file of a failure itself.
int write(const char *path, const char *buf, size_t size, off_t offset, fuse_file_info *info) {
    if (strcmp(path, SERVED_PATH) != 0) return -ENOENT;
    return static_cast<int>(store::write_range(offset, buf, size, info->writepage != 0));
}

int flush(const char *, fuse_file_info *) { return store::flush(); }

// The kernel ignores what release returns.
int release(const char *, fuse_file_info *info) {
    store::close_handle(handle_of(info));
    return 0;
}

int fsync(const char *, int datasync, fuse_file_info *info) { return store::sync(handle_of(info), datasync != 0); }

}  // namespace

// Every empty slot gets the library's default answer: ENOSYS for anything
// that would change the namespace or the attributes. The flags stay 0, so
// every operation is given the path.
const fuse_operations operations = {
    .getattr = getattr,
    .open = open_file,
    .read = read,
    .write = write,
    .flush = flush,
    .release = release,
    .fsync = fsync,
    .readdir = readdir,
};

}  // namespace view
