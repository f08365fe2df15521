// The backing files' format, shared by the server and quorletfs-img.
//
// The block index is an array of 8-byte little-endian entries, one per
// 4096-byte block of the served file: entry b (at byte b * 8) is the byte
// offset of block b's slot in the data file, or 0 for a block never written.
// The data file is an array of 4096-byte slots; slot 0 is never handed out,
// since an entry of 0 means "never written".
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace store {

inline constexpr off_t BLOCK_SIZE = 4096;
inline constexpr off_t VOLUME_SIZE = 1073741824;
inline constexpr size_t ENTRY_SIZE = 8;

// Writes must end below this offset: the index then stays below 2 GiB.
inline constexpr off_t OFFSET_LIMIT = off_t{1} << 40;

// Valid entries lie below this, the largest file that ext4 holds; anything
// beyond is corrupt, not a slot to count from.
inline constexpr off_t ENTRY_LIMIT = off_t{1} << 44;

static_assert(sizeof(off_t) == 8, "positions in the backing files are 64-bit");
static_assert(VOLUME_SIZE % BLOCK_SIZE == 0, "the volume is a whole number of blocks");

// Entries are little-endian whatever the host; bytes missing at the end of
// the index (count < 8) are the high-order ones and read as 0.
inline off_t decode_entry(const unsigned char *bytes, size_t count) {
    uint64_t value = 0;
    for (size_t i = 0; i < count; i++) value |= uint64_t{bytes[i]} << (8 * i);
    return static_cast<off_t>(value);
}

inline void encode_entry(off_t entry, unsigned char *bytes) {
    auto value = static_cast<uint64_t>(entry);
    for (size_t i = 0; i < ENTRY_SIZE; i++) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

// The only non-zero entries the store writes: slot * BLOCK_SIZE, slot >= 1,
// below ENTRY_LIMIT.
inline bool is_slot_entry(off_t entry) { return entry > 0 && entry < ENTRY_LIMIT && entry % BLOCK_SIZE == 0; }

inline off_t index_position(off_t offset) { return offset / BLOCK_SIZE * static_cast<off_t>(ENTRY_SIZE); }

// The slot that the next new block gets, after a start on a data file of
// data_length bytes whose index names slots up to highest_slot: never one
// that holds bytes, nor one that an entry already names.
inline uint64_t first_free_slot(off_t data_length, off_t highest_slot) {
    off_t used = data_length / BLOCK_SIZE > highest_slot ? data_length / BLOCK_SIZE : highest_slot;
    return static_cast<uint64_t>(used) + 1;
}

}  // namespace store
