// The block store: the served file's contents in two backing files, whose
// format is in format.h. It offers byte ranges of the served file and knows
// nothing of FUSE, so the tests link it without libfuse.
//
// Durability. A write is acknowledged once its bytes have been handed to the
// operating system (pwrite has returned), so a killed server loses nothing it
// acknowledged; only a machine crash can, and sync() closes that window. A
// block's first write stores its index entry before its bytes: a crash
// between the two leaves an entry whose slot reads as zeros (a hole, or past
// the end of the data file), and start() counts every slot that an entry
// names as taken, so that slot is never handed to another block. sync()
// forces the data file before the index, so a synced entry never names bytes
// that a crash could still lose.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "format.h"

namespace store {

// The store's state: one instance each, set up by start() before any other
// thread exists. Lock order: index_lock before data_lock, released in the
// reverse order; only allocate_slot() holds both. No lock is held across a
// transfer of block bytes: transfers to different slots run in parallel, and
// the kernel orders those to the same bytes as it does for any file.
extern int index_fd;          // entries are read under index_lock shared, written under it exclusive
extern int data_fd;           // block bytes; no lock
extern uint64_t block_count;  // guarded by data_lock: the slot most recently handed out
extern std::shared_mutex index_lock;
extern std::mutex data_lock;

// Opens (or creates, never truncating) the data file and then the index file,
// takes an exclusive flock on each and sets block_count. Returns 0, or -1
// before anything is written when the files cannot serve: one cannot be
// opened, is not a regular file, is served by another process, or does not
// look like this store's (a data file whose slot 0 holds bytes, an index most
// of whose entries are corrupt). Both files are tried before it returns.
int start(const char *index_path, const char *data_path);

// Closes both files, releasing their locks. The program never calls this;
// tests use it to start again on the same files.
void stop();

// Both work on count (at most RUN_BLOCKS) consecutive blocks from the one
// that holds offset, and return how many leading blocks they did: count, or
// fewer when a block failed, or that block's negated errno when it was the
// first. -EIO is an entry that the store never writes.
inline constexpr size_t RUN_BLOCKS = 64;

// Sets entries[i] to the index entry of each block: 0 for a block never
// written, else a positive multiple of BLOCK_SIZE below ENTRY_LIMIT. Takes
// index_lock shared.
ssize_t lookup_block(off_t offset, off_t *entries, size_t count = 1);

// Gives each block that has no slot one, in ascending block order (a block
// may have gained its slot since the caller looked it up), and sets
// entries[i] as lookup_block does. New entries reach the operating system
// before this returns. -ENOSPC once no slot below ENTRY_LIMIT is left. Takes
// index_lock exclusive, then data_lock.
ssize_t allocate_slot(off_t offset, off_t *entries, size_t count = 1);

// The served file's bytes. read_range fills all size bytes (zeros for blocks
// never written, past the end of a slot, and from OFFSET_LIMIT on) and
// returns size, or -EINVAL for a negative offset, -EIO for a corrupt entry or
// a failed transfer. write_range returns the bytes stored, counted from
// offset: size, or fewer when a failure came after some bytes were stored or
// the range crosses OFFSET_LIMIT; when nothing was stored, the negated errno
// (-EFBIG from OFFSET_LIMIT on). Safe on several threads at once; a request
// is not atomic as a whole.
ssize_t read_range(off_t offset, char *buf, size_t size);
ssize_t write_range(off_t offset, const char *buf, size_t size);

// Every write has reached the operating system by the time it returns, so
// there is nothing to push: returns 0.
int flush();

// Forces the data file, then the index, to the storage device (fdatasync
// for data_only). Returns 0, or the negated errno of the first failure.
// Takes no lock.
int sync(bool data_only);

}  // namespace store
