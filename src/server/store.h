// The block store: the served file's contents in two backing files, whose
// format is in volume/format.h. It offers byte ranges of the served file and
// knows nothing of FUSE, so the tests link it without libfuse.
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
#include <string>

#include "volume/format.h"

namespace store {

// The store's state (its descriptors, the slot counter and the locks) is
// file-local to store.cpp and set up by start() before any other thread
// exists. index_lock guards the index entries and the counter: lookups take
// it shared, so no entry is read half-written; allocation takes it
// exclusive, so one block never gets two slots and the counter needs no lock
// of its own. Block bytes are guarded by reader/writer locks striped by slot
// and held for one transfer, so a read never sees part of a concurrent write
// to the same block while transfers to other slots run in parallel.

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

// Closes both files, releasing their locks. The program never calls this;
// tests use it to start again on the same files.
void stop();

// For tests: the descriptors, and the slot most recently handed out.
int index_descriptor();
int data_descriptor();
uint64_t block_count();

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
// before this returns; an entry write that stores only part of an entry is
// undone, so that no partial entry names another block's slot, and the
// slots of entries not stored are given back, so that a failed first write
// leaves the data file's end where it was. -ENOSPC once no slot below
// ENTRY_LIMIT is left. Takes index_lock exclusive.
ssize_t allocate_slot(off_t offset, off_t *entries, size_t count = 1);

// The served file's bytes. read_range fills all size bytes (zeros for blocks
// never written, past the end of a slot, and from OFFSET_LIMIT on) and
// returns size, or -EINVAL for a negative offset, -EIO for a corrupt entry or
// a failed transfer. write_range returns size, or a negated errno when any
// byte was not stored (-EFBIG, storing nothing, for a range that crosses
// OFFSET_LIMIT): the blocks before the failing one may hold the new bytes,
// the rest hold what they held. Never a short count: page-cache writeback
// and loop devices take one for success. A failure is counted and then
// logged, and each handle hears of it at its next sync (see Handle), unless
// writeback says that the write is the caller's page cache writing back its
// pages: the kernel then tells every open file of the failure itself, and a
// second telling would report a rewrite that was stored as failed. Safe on
// several threads at once; a request is not atomic as a whole, each block
// of it is.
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

// Forces the data file, then the index, to the storage device, so a synced
// entry never names bytes that a crash could still lose. fdatasync for both,
// whatever data_only says: the served file's attributes are constants, so
// nothing of the backing files beyond their bytes and length matters, and
// that is what fdatasync forces. The index is skipped when no entry was
// written since its last successful forcing (the first sync after a start
// always forces it). Returns 0, or the negated errno of the first failure
// (which every other handle then hears of too), or else that of the latest
// failure that handle has not heard of, once. A failure is counted before it
// is logged, and syncs on several threads force one after another, so that
// a sync that begins after another's forcing failed always hears of it.
int sync(Handle *handle, bool data_only);

}  // namespace store
