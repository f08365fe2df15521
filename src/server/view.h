// The FUSE adapter: the mounted namespace, a root directory holding the one
// file quorlet.fs, and the operations table handed to the library. The data
// operations check the path and hand the byte range to the store.
#pragma once

#include <fuse.h>

namespace view {

inline constexpr const char *SERVED_PATH = "/quorlet.fs";

// Each returns 0 or -ENOENT for a path outside the namespace. They answer
// from constants and take no lock; open sets no field of info.
int getattr(const char *path, struct stat *st);
int readdir(const char *path, void *buf, fuse_fill_dir_t filler, off_t offset, fuse_file_info *info);
int open(const char *path, fuse_file_info *info);

// Each open of the served file gets a store::Handle in info->fh, closed by
// release, so that its fsync hears of every failed write once.
extern const fuse_operations operations;

}  // namespace view
