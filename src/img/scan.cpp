// The scan behind info and check: the entries first, then the slots of the
// data file that no entry names.
#include "img/scan.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "img/reader.h"
#include "volume/format.h"
#include "volume/pair.h"

namespace img {

void Finding::add(uint64_t number) {
    if (first.size() < LISTED) first.push_back(number);
    count++;
}

bool Report::corrupt() const {
    return negative.count + unaligned.count + slot_zero.count + out_of_range.count + duplicate.count > 0;
}

bool Report::residue_or_leaks() const { return beyond_data.count > 0 || partial_entry || leaked.count > 0; }

namespace {

// One bit per slot that begins inside the data file, set once an entry
// names it. Anonymous memory that is never written costs no pages, so a
// huge sparse data file with few named slots stays cheap.
class SlotBitmap {
   public:
    explicit SlotBitmap(uint64_t slots) : words_((slots + 63) / 64) {
        if (words_ == 0) return;
        void *map = mmap(nullptr, words_ * sizeof(uint64_t), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (map == MAP_FAILED) throw Error(std::string("cannot map a slot bitmap: ") + strerror(errno));
        bits_ = static_cast<uint64_t *>(map);
    }
    ~SlotBitmap() {
        if (bits_ != nullptr) munmap(bits_, words_ * sizeof(uint64_t));
    }
    SlotBitmap(const SlotBitmap &) = delete;
    SlotBitmap &operator=(const SlotBitmap &) = delete;

    // Sets the slot's bit; returns whether it was set already.
    bool test_and_set(uint64_t slot) {
        uint64_t &word = bits_[slot / 64];
        uint64_t bit = uint64_t{1} << (slot % 64);
        bool was = (word & bit) != 0;
        word |= bit;
        return was;
    }

    // The first slot in [from, end) whose bit is clear (or set), or end.
    uint64_t next_clear(uint64_t from, uint64_t end) const { return next(from, end, ~uint64_t{0}); }
    uint64_t next_set(uint64_t from, uint64_t end) const { return next(from, end, 0); }

   private:
    // flip turns the bits sought into ones.
    uint64_t next(uint64_t from, uint64_t end, uint64_t flip) const {
        while (from < end) {
            uint64_t word = (bits_[from / 64] ^ flip) >> (from % 64);
            if (word != 0) return std::min(end, from + static_cast<uint64_t>(__builtin_ctzll(word)));
            from = (from / 64 + 1) * 64;
        }
        return end;
    }

    uint64_t words_;
    uint64_t *bits_ = nullptr;
};

bool should_clear(Repair repair, bool corruption) {
    return repair == Repair::all || (repair == Repair::residue && !corruption);
}

// Classifies every entry; slots named inside the data file go into named,
// the first block that names one keeping it. Returns the number of distinct
// slots named inside the data file; last_entry is the last entry as the
// scan leaves it.
uint64_t scan_entries(const Volume &volume, Repair repair, bool keep_beyond_data, SlotBitmap &named,
                      uint64_t slots_inside, Report &report, off_t &highest_slot, off_t &last_entry) {
    uint64_t named_inside = 0;
    // Slots past the data file's end are crash residue; two blocks naming
    // one of them are a corruption all the same, since a write to one would
    // change the other. There are few of them.
    std::unordered_set<uint64_t> named_beyond;
    EntryWindows windows(volume);
    while (windows.next()) {
        for (size_t i = 0; i < windows.size(); i++) {
            off_t entry = windows[i];
            if (entry == 0) continue;
            uint64_t block = windows.first() + i;
            Finding *corruption = nullptr;
            if (entry < 0) {
                corruption = &report.negative;
            } else if (entry < store::BLOCK_SIZE) {
                corruption = &report.slot_zero;
            } else if (entry % store::BLOCK_SIZE != 0) {
                corruption = &report.unaligned;
            } else if (!store::is_slot_entry(entry)) {
                corruption = &report.out_of_range;
            }
            if (corruption != nullptr) {
                corruption->add(block);
                if (should_clear(repair, true)) windows.clear(i);
                continue;
            }
            auto slot = static_cast<uint64_t>(entry / store::BLOCK_SIZE);
            highest_slot = std::max(highest_slot, static_cast<off_t>(slot));
            report.stored_blocks++;
            if (block < static_cast<uint64_t>(store::VOLUME_SIZE / store::BLOCK_SIZE)) report.volume_blocks++;
            report.highest_block = static_cast<int64_t>(block);
            if (slot > slots_inside && !named_beyond.insert(slot).second) {
                report.duplicate.add(block);
                if (should_clear(repair, true)) windows.clear(i);
            } else if (slot > slots_inside) {
                report.beyond_data.add(block);
                if (should_clear(repair, false) && !keep_beyond_data) windows.clear(i);
            } else if (named.test_and_set(slot)) {
                report.duplicate.add(block);
                if (should_clear(repair, true)) windows.clear(i);
            } else {
                named_inside++;
                report.stored_bytes += std::min(store::BLOCK_SIZE, volume.data_length - entry);
            }
        }
        if (windows.first() + windows.size() == volume.entry_count()) last_entry = windows[windows.size() - 1];
        windows.write_back();
    }
    return named_inside;
}

// Gives a leaked slot's space back; where holes cannot be punched, zeros do
// as well, since an unnamed slot of zeros is merely unused.
void free_slot(const Volume &volume, off_t slot, off_t length) {
    off_t at = slot * store::BLOCK_SIZE;
    if (fallocate(volume.data_fd.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at, length) == 0) return;
    if (errno != EOPNOTSUPP) throw Error(describe(volume.data_path, errno));
    std::vector<char> zeros(static_cast<size_t>(length));
    write_at(volume.data_fd.get(), volume.data_path, zeros.data(), zeros.size(), at);
}

// Finds the slots inside the data file that no entry names and holds bytes
// (leaked), and lists the first ones that read as zeros (unused). Only
// stretches that hold data are read, in large transfers; holes are not
// walked slot by slot once the first few unused slots are listed.
void scan_unnamed(const Volume &volume, const SlotBitmap &named, uint64_t slots_inside, Repair repair, Report &report) {
    constexpr uint64_t BATCH = 256;  // slots read per transfer
    std::vector<char> buf(BATCH * store::BLOCK_SIZE);
    const int fd = volume.data_fd.get();
    const uint64_t end = slots_inside + 1;
    uint64_t slot = 1;
    while (slot < end) {
        off_t data = next_data(fd, volume.data_path, static_cast<off_t>(slot) * store::BLOCK_SIZE);
        uint64_t data_slot = data < 0 ? end : std::max(slot, static_cast<uint64_t>(data / store::BLOCK_SIZE));
        // [slot, data_slot) lies in a hole: list its first unnamed slots,
        // count the rest below.
        for (uint64_t s = named.next_clear(slot, data_slot);
             s < data_slot && report.unused.first.size() < Finding::LISTED; s = named.next_clear(s + 1, data_slot)) {
            report.unused.first.push_back(s);
        }
        if (data_slot >= end) break;
        off_t hole = next_hole(fd, volume.data_path, data, volume.data_length);
        uint64_t hole_slot = std::min(end, static_cast<uint64_t>((hole + store::BLOCK_SIZE - 1) / store::BLOCK_SIZE));
        for (uint64_t s = named.next_clear(data_slot, hole_slot); s < hole_slot;) {
            uint64_t run_end = std::min(hole_slot, s + BATCH);
            read_at(fd, volume.data_path, buf.data(), static_cast<size_t>(run_end - s) * store::BLOCK_SIZE,
                    static_cast<off_t>(s) * store::BLOCK_SIZE);
            for (uint64_t t = s; t < run_end; t = named.next_clear(t + 1, run_end)) {
                // A slot that ends the file short counts as far as it goes.
                off_t inside =
                    std::min(store::BLOCK_SIZE, volume.data_length - static_cast<off_t>(t) * store::BLOCK_SIZE);
                if (all_zero(&buf[static_cast<size_t>(t - s) * store::BLOCK_SIZE], static_cast<size_t>(inside))) {
                    if (report.unused.first.size() < Finding::LISTED) report.unused.first.push_back(t);
                } else {
                    report.leaked.add(t);
                    if (repair != Repair::none) free_slot(volume, static_cast<off_t>(t), inside);
                }
            }
            s = named.next_clear(run_end, hole_slot);
        }
        slot = hole_slot;
    }
}

// Whether a named slot inside the data file holds a byte other than zero.
// Named slots are read, those in holes skipped, until one does: on a volume
// in use, the first.
bool named_slot_holds_bytes(const Volume &volume, const SlotBitmap &named, uint64_t slots_inside) {
    constexpr uint64_t BATCH = 256;  // slots read per transfer
    std::vector<char> buf(BATCH * store::BLOCK_SIZE);
    const int fd = volume.data_fd.get();
    const uint64_t end = slots_inside + 1;
    for (uint64_t slot = named.next_set(1, end); slot < end;) {
        off_t data = next_data(fd, volume.data_path, static_cast<off_t>(slot) * store::BLOCK_SIZE);
        if (data < 0) break;
        off_t hole = next_hole(fd, volume.data_path, data, volume.data_length);
        uint64_t first = std::max(slot, static_cast<uint64_t>(data / store::BLOCK_SIZE));
        uint64_t hole_slot = std::min(end, static_cast<uint64_t>((hole + store::BLOCK_SIZE - 1) / store::BLOCK_SIZE));
        for (uint64_t s = named.next_set(first, hole_slot); s < hole_slot; s = named.next_set(s, hole_slot)) {
            uint64_t run_end = std::min(hole_slot, s + BATCH);
            size_t got = read_at(fd, volume.data_path, buf.data(), static_cast<size_t>(run_end - s) * store::BLOCK_SIZE,
                                 static_cast<off_t>(s) * store::BLOCK_SIZE);
            for (uint64_t t = s; t < run_end; t = named.next_set(t + 1, run_end)) {
                size_t at = static_cast<size_t>(t - s) * store::BLOCK_SIZE;
                if (at < got && !all_zero(&buf[at], std::min<size_t>(store::BLOCK_SIZE, got - at))) return true;
            }
            s = run_end;
        }
        slot = named.next_set(hole_slot, end);
    }
    return false;
}

}  // namespace

Report analyse(const Volume &volume, Repair repair, bool keep_beyond_data) {
    Report report;
    report.partial_entry = volume.index_length % static_cast<off_t>(store::ENTRY_SIZE) != 0;
    // Slots that begin inside the data file; slot 0 is never named.
    uint64_t slots_inside =
        volume.data_length == 0 ? 0 : static_cast<uint64_t>((volume.data_length - 1) / store::BLOCK_SIZE);
    SlotBitmap named(slots_inside + 1);
    off_t highest_slot = 0, last_entry = 0;
    uint64_t named_inside =
        scan_entries(volume, repair, keep_beyond_data, named, slots_inside, report, highest_slot, last_entry);
    report.next_slot = store::first_free_slot(volume.data_length, highest_slot);
    // Unnamed slots in holes are listed but not visited, so they are counted
    // from what is left.
    scan_unnamed(volume, named, slots_inside, repair, report);
    report.unused.count = slots_inside - named_inside - report.leaked.count;
    report.named_slots = named_inside;
    report.named_bytes = named_slot_holds_bytes(volume, named, slots_inside);
    if (report.partial_entry && repair != Repair::none) {
        // An entry that the scan kept is completed with the zero bytes that
        // the server reads in place of the missing ones, so that its block
        // stays as it was; any other is cut off.
        const auto entry_size = static_cast<off_t>(store::ENTRY_SIZE);
        report.partial_entry_completed = last_entry != 0;
        off_t length = (volume.index_length / entry_size + (report.partial_entry_completed ? 1 : 0)) * entry_size;
        if (ftruncate(volume.index_fd.get(), length) != 0) throw Error(describe(volume.index_path, errno));
    }
    return report;
}

std::string foreign_cause(const Volume &volume, const Report &report) {
    int empty = pair::slot_zero_empty(volume.data_fd.get());
    if (empty < 0) throw Error(describe(volume.data_path, -empty));
    if (empty == 0) return volume.data_path + ": slot 0 holds bytes: " + pair::FOREIGN;
    if (pair::looks_foreign(report.valid_entries(), report.corrupt_entries()))
        return volume.index_path + ": " + std::to_string(report.corrupt_entries()) + " corrupt entries and " +
               std::to_string(report.valid_entries()) + " valid ones: " + pair::FOREIGN;
    return "";
}

}  // namespace img
