// quorletfs-img: reading a volume's backing files offline, and what a scan
// of them finds.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace img {

// A failure that ends the command: main prints it after "quorletfs-img: ".
struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Opens path with flags and takes an flock of kind (LOCK_SH or LOCK_EX)
// without waiting. A running quorletfs holds LOCK_EX on its backing files,
// so either kind fails while it serves them.
int open_locked(const std::string &path, int flags, int kind);

// Reads count bytes at position, fewer only at the end of the file.
size_t read_at(int fd, const std::string &path, char *buf, size_t count, off_t position);
void write_at(int fd, const std::string &path, const char *buf, size_t count, off_t position);

// Fills buf with the 4096 bytes at position, zeros past the end of the file.
// Returns false when they are all zeros.
bool read_block_at(int fd, const std::string &path, char *buf, off_t position);

// True when both paths name one existing file.
bool same_file(const std::string &a, const std::string &b);

// A volume's index and data file, both opened read-only under a shared lock
// and kept open (and locked) until destruction, with the whole index read.
struct Volume {
    Volume(const std::string &index_path, const std::string &data_path);
    ~Volume();
    Volume(const Volume &) = delete;
    Volume &operator=(const Volume &) = delete;

    // Fills buf with block's 4096 bytes as the server would read them:
    // zeros for a block never written and past the end of the data file.
    // Throws for a corrupt entry. Returns false when the block is all zeros.
    bool read_block(uint64_t block, char *buf) const;

    std::string index_path, data_path;
    int index_fd = -1, data_fd = -1;
    off_t index_length = 0, data_length = 0;
    // Entry of block b; a partial last entry is decoded as the server does.
    std::vector<off_t> entries;
};

// Up to LISTED block (or slot) numbers of one kind of finding, and how many
// there are in all.
struct Finding {
    static constexpr size_t LISTED = 5;
    uint64_t count = 0;
    std::vector<uint64_t> first;
    void add(uint64_t number);
};

struct Report {
    // Corruptions, by block: entries the server never writes, and slots that
    // two blocks share.
    Finding negative, unaligned, slot_zero, out_of_range, duplicate;
    // Crash residue: slots that begin at or beyond the data file's end (by
    // block), and an index whose length is not a whole number of entries.
    Finding beyond_data;
    bool partial_entry = false;
    // Leaks, by slot: slots inside the data file that no entry names.
    Finding leaked;

    uint64_t stored_blocks = 0;  // entries that name a slot
    uint64_t volume_blocks = 0;  // of those, blocks inside VOLUME_SIZE
    off_t stored_bytes = 0;      // bytes of the data file inside named slots
    int64_t highest_block = -1;  // highest block with a slot, -1 for none
    uint64_t next_slot = 0;      // the slot the server's next new block gets

    bool corrupt() const;
    bool residue_or_leaks() const;
};

Report analyse(const Volume &volume);

}  // namespace img
