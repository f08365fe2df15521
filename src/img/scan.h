// quorletfs-img: what one pass over a volume's files finds, for info and
// check, and the repair that check -r makes on the way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "img/volume.h"

namespace img {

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
    // two blocks share (the blocks after the first that names it).
    Finding negative, unaligned, slot_zero, out_of_range, duplicate;
    // Crash residue: slots that begin at or beyond the data file's end (by
    // block), and an index whose length is not a whole number of entries.
    Finding beyond_data;
    bool partial_entry = false;
    // A repair completed the partial entry with zeros, instead of cutting it.
    bool partial_entry_completed = false;
    // By slot, slots inside the data file that no entry names: leaked ones
    // hold bytes; unused ones read as zeros, as a start's skipped slot or a
    // slot whose entry never reached the index does, and do no harm.
    Finding leaked, unused;
    // Entries the server counts as valid (slot entries, wherever they point)
    // and as corrupt, for the rule that tells an index from another file.
    uint64_t valid_entries() const { return stored_blocks; }
    uint64_t corrupt_entries() const { return negative.count + unaligned.count + slot_zero.count + out_of_range.count; }

    uint64_t stored_blocks = 0;  // entries that name a slot
    uint64_t volume_blocks = 0;  // of those, blocks inside VOLUME_SIZE
    off_t stored_bytes = 0;      // bytes of the data file inside named slots
    int64_t highest_block = -1;  // highest block with a slot, -1 for none
    uint64_t next_slot = 0;      // the slot the server's next new block gets
    uint64_t named_slots = 0;    // slots inside the data file that an entry names
    bool named_bytes = false;    // one of those holds a byte other than zero

    bool corrupt() const;
    bool residue_or_leaks() const;
};

// What repair changes: what no block reads (residue and leaked slots), or
// corruptions too (their blocks then read as zeros instead of failing).
enum class Repair { none, residue, all };

// Scans the volume once. A repair clears the entries found, the first block
// that names a slot keeping it, frees leaked slots and truncates a partial
// last entry (or, if it kept the entry, completes it); the report then says
// what was found, and so what was changed. keep_beyond_data leaves entries
// past the data file's end to a residue repair. The caller syncs both files.
Report analyse(const Volume &volume, Repair repair = Repair::none, bool keep_beyond_data = false);

// Why the server would refuse this pair as not its own (a data file whose
// slot 0 holds bytes, an index that is not one), or an empty string.
std::string foreign_cause(const Volume &volume, const Report &report);

}  // namespace img
