// The block store: the served file's contents in two backing files, whose
// format is in format.h.
//
// The store does not include <fuse.h>, so the tests link it without libfuse.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "format.h"

struct fuse_file_info;

namespace store {

inline constexpr const char *SERVED_PATH = "/quorlet.fs";

// The store's state: one instance each, set up by start() before any other
// thread exists. Lock order: index_lock before data_lock, released in the
// reverse order; only allocate_slot() holds both.
extern FILE *index_stream;    // guarded by index_lock
extern FILE *data_stream;     // guarded by data_lock
extern uint64_t block_count;  // guarded by data_lock: the slot most recently handed out
extern std::mutex index_lock;
extern std::mutex data_lock;

// Opens (or creates) the data file and then the index file, "r+" then "w+",
// takes an exclusive flock on each, and sets block_count. Returns 0, or -1
// when a file cannot serve as a backing file: it cannot be opened or
// positioned, or another process serves it. Streams that did open stay open.
int start(const char *index_path, const char *data_path);

// Closes both streams, releasing their locks. The program never calls this;
// tests use it to start again on the same files.
void stop();

// Sets *entry to the index entry of the block that holds offset: 0 for a
// block never written, else a positive multiple of BLOCK_SIZE below
// ENTRY_LIMIT. Returns 0, or a negated errno: -EIO for an entry that the
// store never writes. Takes index_lock.
int lookup_block(off_t offset, off_t *entry);

// Gives the block that holds offset a slot, unless it gained one since it was
// looked up, and sets *entry to the block's entry. The new entry reaches the
// operating system before this returns. Returns 0 or a negated errno:
// -ENOSPC once no slot below ENTRY_LIMIT is left. Takes index_lock, then
// data_lock.
int allocate_slot(off_t offset, off_t *entry);

// The data path, called by the FUSE library on several threads at once.
// read and write return the byte count (always size on success) or a negated
// errno: -ENOENT for another path, -EINVAL for a negative offset, -EIO for a
// backing-file error on reading or a corrupt entry, -EFBIG for a write that
// reaches OFFSET_LIMIT, else the errno of the failed transfer. Each takes
// index_lock and data_lock one piece at a time. flush and fsync return 0 or
// the negated errno of their first failure and take no lock.
int read(const char *path, char *buf, size_t size, off_t offset, fuse_file_info *info);
int write(const char *path, const char *buf, size_t size, off_t offset, fuse_file_info *info);
int flush(const char *path, fuse_file_info *info);
int fsync(const char *path, int datasync, fuse_file_info *info);

}  // namespace store
