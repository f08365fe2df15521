// The block store: the served file's contents in two backing files, whose
// format is in volume/format.h. It offers byte ranges of the served file and
// knows nothing of FUSE, so the tests link it without libfuse.
//
// Durability. A write is acknowledged once its bytes have been handed to the
// operating system, so a killed server loses nothing it acknowledged; only a
// machine crash can, and sync() closes that window. A crash never makes a
// block read as another block's bytes: where a block's first write did not
// reach the data file, the block reads as zeros.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "volume/format.h"

namespace store {

// One store per process. start() (and testing_hooks::stop()) must run while
// no other thread is in the store; everything else is safe on several
// threads at once, and a block is never seen half-written.

// Opens the data file and then the index file, locks each against a second
// server and sets the slot counter; a missing one is created (never
// truncating) only once nothing is left to refuse. A lock held by a process
// that serves no mount in this mount namespace (a server still ending after
// its unmount) is waited for, up to a few seconds. Returns 0, or -1 before
// anything is created or written when the files cannot serve, with *why
// (when given) saying which file and why: the same file twice, a half pair
// or a waiting convert, a dangling link, a file that cannot be opened or
// locked (naming the holder), is not a regular file, or does not look like
// this store's.
int start(const char *index_path, const char *data_path, std::string *why = nullptr);

// Both work on count (at most RUN_BLOCKS) consecutive blocks from the one
// that holds offset, and return how many leading blocks they did: count, or
// fewer when a block failed, or that block's negated errno when it was the
// first. -EIO is an entry that the store never writes.
inline constexpr size_t RUN_BLOCKS = 64;

// Sets entries[i] to the index entry of each block: 0 for a block never
// written, else a positive multiple of BLOCK_SIZE below ENTRY_LIMIT. Never
// an entry half-written.
ssize_t lookup_block(off_t offset, off_t *entries, size_t count = 1);

// Gives each block that has no slot one, in ascending block order (a block
// may have gained its slot since the caller looked it up), and sets
// entries[i] as lookup_block does. New entries reach the operating system
// before this returns; an entry write that stores only part of an entry is
// undone, so that no partial entry names another block's slot, and the
// slots of entries not stored are given back, so that a failed first write
// leaves the data file's end where it was. -ENOSPC once no slot below
// ENTRY_LIMIT is left. No block ever gets two slots, however many threads
// allocate at once.
ssize_t allocate_slot(off_t offset, off_t *entries, size_t count = 1);

// The served file's bytes. read_range fills all size bytes (zeros for blocks
// never written, past the end of a slot, and from OFFSET_LIMIT on) and
// returns size, or -EINVAL for a negative offset, -EIO for a corrupt entry or
// a failed transfer. write_range returns size, or a negated errno when any
// byte was not stored (-EFBIG, storing nothing, for a range that crosses
// OFFSET_LIMIT): the blocks before the failing one may hold the new bytes,
// the rest hold what they held. Never a short count: page-cache writeback
// and loop devices take one for success. A failure is logged, and each
// handle hears of it at its next sync (see Handle), even one that begins
// while the log is still being told, unless writeback says that the write
// is the caller's page cache writing back its pages: the kernel then tells
// every open file of the failure itself, and a second telling would report
// a rewrite that was stored as failed. A request is not atomic as a whole,
// each block of it is.
ssize_t read_range(off_t offset, char *buf, size_t size);
ssize_t write_range(off_t offset, const char *buf, size_t size, bool writeback = false);

// Every write has reached the operating system by the time it returns, so
// there is nothing to push: returns 0.
int flush();

// What one open of the served file has heard of failed writes and syncs,
// so that each open file hears of each failure once, at its next sync,
// whoever syncs first, as the kernel reports writeback errors (errseq). A
// write that write_range refuses whole (EINVAL, EFBIG across OFFSET_LIMIT)
// stores nothing and is no failure here. open_handle returns nullptr when
// out of memory; close_handle takes what open_handle returned.
struct Handle;
Handle *open_handle();
void close_handle(Handle *handle);

// Forces every write acknowledged before it to the storage device, data
// before entries, so a synced entry never names bytes that a crash could
// still lose; whatever data_only says, since the served file's attributes
// are constants. Returns 0, or the negated errno of its own failure (which
// every other handle then hears of too), or else that of the latest failure
// that handle has not heard of, once. A sync that begins after another's
// failed always hears of it, even while that failure is being logged.
int sync(Handle *handle, bool data_only);

// For tests (and the store's benchmark) only; the program never calls these.
namespace testing_hooks {

// Closes both files, releasing their locks, so that a test can start again
// on the same files.
void stop();

// The backing files' descriptors, for fault seams, and the slot most
// recently handed out.
int index_descriptor();
int data_descriptor();
uint64_t block_count();

}  // namespace testing_hooks

}  // namespace store
