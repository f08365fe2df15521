// Sections: windows of entries; sources; the forward walk; reading ahead;
// bytes anywhere.
#include "img/reader.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <utility>

#include "volume/format.h"

namespace img {

std::string corrupt_entry(const Volume &volume, uint64_t block) {
    return volume.index_path + ": block " + std::to_string(block) + " has a corrupt entry (see: quorletfs-img check)";
}

// -- windows of entries ----------------------------------------------------------

EntryWindows::EntryWindows(const Volume &volume, size_t window) : volume_(volume), window_(window) {}

// Finds the next stretch of index data at or after next_, takes at most window_ entries of it and
// decodes them all. Entries in the holes jumped over belong to no window, so callers must treat
// the gap between two windows as zeros.
bool EntryWindows::next() {
    const auto entry_size = static_cast<off_t>(store::ENTRY_SIZE);
    uint64_t count = volume_.entry_count();
    if (next_ >= count) return false;
    off_t data = next_data(volume_.index_fd.get(), volume_.index_path, static_cast<off_t>(next_) * entry_size);
    if (data < 0 || data >= volume_.index_length) {
        // Later calls then return false at once, without searching the file again. first_ and
        // size_ keep describing the last window.
        next_ = count;
        return false;
    }
    off_t hole = next_hole(volume_.index_fd.get(), volume_.index_path, data, volume_.index_length);
    first_ = static_cast<uint64_t>(data / entry_size);
    // Rounded up so that a partial last entry counts: with 8-byte entries, an index of 20 bytes
    // that is all data gives (20 + 7) / 8 = 3 entries, the third made of 4 bytes.
    uint64_t end = static_cast<uint64_t>((hole + entry_size - 1) / entry_size);
    size_ = std::min<uint64_t>({end - first_, window_, count - first_});
    next_ = first_ + size_;

    off_t begin = static_cast<off_t>(first_) * entry_size;
    // Cut at the index's end, so the window may hold fewer bytes than size_ full entries: 20
    // rather than 24 for such an index.
    size_t length = static_cast<size_t>(std::min(volume_.index_length - begin, static_cast<off_t>(size_) * entry_size));
    bytes_.resize(length);
    // The length was bounded by index_length, so a short read means that the file has shrunk since
    // that was taken.
    if (read_at(volume_.index_fd.get(), volume_.index_path, reinterpret_cast<char *>(bytes_.data()), length, begin) !=
        length)
        throw Error(volume_.index_path + ": changed while it was read");
    entries_.resize(size_);
    for (size_t i = 0; i < size_; i++) {
        size_t at = i * store::ENTRY_SIZE;
        entries_[i] = store::decode_entry(&bytes_[at], std::min(store::ENTRY_SIZE, length - at));
    }
    changed_ = false;
    return true;
}

// Changes only memory. write_back() must follow before next(), which overwrites the window and
// resets changed_.
void EntryWindows::clear(size_t i) {
    size_t at = i * store::ENTRY_SIZE;
    std::fill(bytes_.begin() + static_cast<ptrdiff_t>(at),
              bytes_.begin() + static_cast<ptrdiff_t>(std::min(bytes_.size(), at + store::ENTRY_SIZE)), 0);
    // Keeps the decoded copy in step, so that operator[] shows the 0 at once.
    entries_[i] = 0;
    changed_ = true;
}

void EntryWindows::write_back() {
    // One cleared entry causes the whole window to be written; a window with none costs no write.
    if (!changed_) return;
    // Only the bytes read: the index never grows here.
    write_at(volume_.index_fd.get(), volume_.index_path, reinterpret_cast<const char *>(bytes_.data()), bytes_.size(),
             static_cast<off_t>(first_) * static_cast<off_t>(store::ENTRY_SIZE));
    changed_ = false;
}

// -- sources ---------------------------------------------------------------------

Source::Source(bool raw, const std::vector<std::string> &paths, bool unlocked) {
    if (!raw) {
        opened_ = std::make_unique<Volume>(paths[0], paths[1], unlocked ? Access::unlocked : Access::shared);
        volume_ = opened_.get();
        return;
    }
    raw_path_ = paths[0];
    raw_fd_ = open_regular(raw_path_, O_RDONLY);
    if (!unlocked) lock(raw_fd_, raw_path_, LOCK_SH);
    // Taken after the lock, when there is one, and then kept: size(), blocks() and the walk all
    // use this length.
    raw_length_ = file_length(raw_fd_, raw_path_);
}

// opened_ stays empty, so the caller's volume must outlive this source.
Source::Source(const Volume &volume) : volume_(&volume) {}

off_t Source::size() const { return volume_ ? store::VOLUME_SIZE : raw_length_; }

uint64_t Source::blocks() const {
    if (volume_) return volume_->entry_count();
    return static_cast<uint64_t>((raw_length_ + store::BLOCK_SIZE - 1) / store::BLOCK_SIZE);
}

const std::string &Source::name() const { return volume_ ? volume_->index_path : raw_path_; }

void Source::refuse_larger_than_volume() const {
    // Only a raw image can fail this, since a volume's size is VOLUME_SIZE itself.
    if (size() > store::VOLUME_SIZE)
        throw Error(name() + " is larger than the " + std::to_string(store::VOLUME_SIZE) + "-byte volume");
}

// -- the forward walk ------------------------------------------------------------

Reader::Reader(const Source &source, BlockFilter wanted) : source_(source), wanted_(std::move(wanted)) {
    // For a raw image windows_ stays null, so entry() may be called only when the source is a
    // volume.
    if (source.volume()) windows_ = std::make_unique<EntryWindows>(*source.volume());
}

// Moves windows forward until one ends past block. A block before that window lies in an index
// hole and gives 0, as does one past the last window.
off_t Reader::entry(uint64_t block) {
    while (!windows_done_ && (!have_window_ || block >= window_end_)) {
        if (!windows_->next()) {
            windows_done_ = true;
            break;
        }
        have_window_ = true;
        window_first_ = windows_->first();
        window_end_ = window_first_ + windows_->size();
    }
    if (have_window_ && block >= window_first_ && block < window_end_) return (*windows_)[block - window_first_];
    return 0;
}

// The first block in [from, end) that the source stores, wanted or not.
uint64_t Reader::next_candidate(uint64_t from, uint64_t end) {
    if (!source_.volume()) {
        off_t data = next_data(source_.raw_fd(), source_.name(), static_cast<off_t>(from) * store::BLOCK_SIZE);
        // No data from here on, or only past the length taken at opening.
        if (data < 0 || data >= source_.size()) return end;
        return std::min(end, std::max(from, static_cast<uint64_t>(data / store::BLOCK_SIZE)));
    }
    for (uint64_t block = from; block < end;) {
        entry(block);  // moves to the window that holds block, or past it
        if (!have_window_ || block >= window_end_) return end;
        block = std::max(block, window_first_);  // what lies before is an index hole
        for (; block < window_end_ && block < end; block++)
            if ((*windows_)[block - window_first_] != 0) return block;
    }
    return end;
}

// Candidates that the filter turns down are stepped over one at a time. A corrupt entry is not
// zero, so its block is returned here too, and the failure comes when it is read.
uint64_t Reader::next_stored(uint64_t from, uint64_t end) {
    for (uint64_t block = from;; block++) {
        block = next_candidate(block, end);
        if (block >= end || !wanted_ || wanted_(block)) return block;
    }
}

off_t Reader::place(uint64_t block) {
    // Asked before the entry is looked at, which is what lets a corrupt entry in an unwanted block
    // pass.
    if (wanted_ && !wanted_(block)) return -1;
    if (const Volume *volume = source_.volume()) {
        off_t slot = entry(block);
        if (slot == 0) return -1;
        if (!store::is_slot_entry(slot)) throw Error(corrupt_entry(*volume, block));
        // The entry is itself the byte offset in the data file, with no conversion needed.
        return slot;
    }
    const off_t at = static_cast<off_t>(block) * store::BLOCK_SIZE, length = source_.size();
    if (at >= length) return -1;
    // The last stretch found answers until at reaches its end, which saves two searches per block.
    // hole_ begins at 0, so the first call always searches.
    if (at >= hole_) {
        data_ = next_data(source_.raw_fd(), source_.name(), at);
        // Only a hole follows: an empty stretch at the end.
        if (data_ < 0) data_ = length;
        // With no data left both ends become length, so the remaining blocks are answered as not
        // stored without another search.
        hole_ = data_ >= length ? length : next_hole(source_.raw_fd(), source_.name(), data_, length);
    }
    // A block that a stretch of data only begins or ends in is stored too.
    return data_ < hole_ && at < hole_ && std::min(at + store::BLOCK_SIZE, length) > data_ ? at : -1;
}

void Reader::read(uint64_t first, size_t count, char *bytes, std::vector<char> &stored) {
    stored.assign(count, 0);
    const Volume *volume = source_.volume();
    const int fd = volume ? volume->data_fd.get() : source_.raw_fd();
    const std::string &path = volume ? volume->data_path : source_.name();
    for (size_t i = 0; i < count;) {
        char *block = bytes + i * store::BLOCK_SIZE;
        off_t at = place(first + i);
        if (at < 0) {
            std::memset(block, 0, store::BLOCK_SIZE);
            i++;
            continue;
        }
        size_t run = 1;
        while (i + run < count && place(first + i + run) == at + static_cast<off_t>(run) * store::BLOCK_SIZE) run++;
        const size_t length = run * store::BLOCK_SIZE;
        // Past the end of the file it reads as zeros.
        const size_t got = read_at(fd, path, block, length, at);
        std::memset(block + got, 0, length - got);
        std::fill(stored.begin() + static_cast<ptrdiff_t>(i), stored.begin() + static_cast<ptrdiff_t>(i + run), 1);
        i += run;
    }
}

// -- reading ahead ---------------------------------------------------------------

namespace {

// Slots are asked for in requests of up to 1 MiB, which the kernel's
// readahead carries out whole and in the background; fewer than GAP_SLOTS
// unneeded slots between two needed ones are read with them, one larger
// read costing less than two.
constexpr uint64_t TRANSFER_SLOTS = 256;
constexpr uint64_t GAP_SLOTS = 16;
// The slots that the read ahead keeps track of: those of a data file of up
// to 64 GiB, in a bitmap of 2 MiB. The walk reads any beyond as it reaches
// them.
constexpr uint64_t AHEAD_SLOTS = uint64_t{1} << 24;
// A raw image's stretches of data shorter than this are read ahead.
constexpr off_t SCATTERED = static_cast<off_t>(TRANSFER_SLOTS) * store::BLOCK_SIZE;

// Half of the memory available (MemAvailable), or 0 where it is not known.
off_t ahead_budget() {
    std::ifstream meminfo("/proc/meminfo");
    for (std::string key; meminfo >> key;) {
        if (key == "MemAvailable:") {
            long long kib = 0;
            meminfo >> kib;
            return static_cast<off_t>(std::max(0LL, kib)) * 1024 / 2;
        }
        meminfo.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return 0;
}

}  // namespace

void Reader::read_ahead() {
    if (source_.volume()) {
        read_slots_ahead(ahead_budget());
    } else {
        posix_fadvise(source_.raw_fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
        read_scattered_ahead(ahead_budget());
    }
}

// Asks for the slots that the walk will read, in slot order, to be read
// into the page cache. Entries that are corrupt or lie past the data file
// are left to the walk, which fails or reads zeros for them as always.
void Reader::read_slots_ahead(off_t budget) {
    const Volume &volume = *source_.volume();
    const uint64_t slots = std::min(AHEAD_SLOTS, static_cast<uint64_t>(volume.data_length / store::BLOCK_SIZE));
    std::vector<bool> needed(slots);
    EntryWindows windows(volume);
    while (windows.next())
        for (size_t i = 0; i < windows.size(); i++) {
            const off_t entry = windows[i];
            if (!store::is_slot_entry(entry) || static_cast<uint64_t>(entry / store::BLOCK_SIZE) >= slots) continue;
            if (wanted_ && !wanted_(windows.first() + i)) continue;
            needed[static_cast<size_t>(entry / store::BLOCK_SIZE)] = true;
        }
    for (uint64_t slot = 0; slot < slots && budget > 0;) {
        if (!needed[slot]) {
            slot++;
            continue;
        }
        uint64_t end = slot + 1;
        for (uint64_t next = end; next < slots && next < end + GAP_SLOTS && next < slot + TRANSFER_SLOTS; next++)
            if (needed[next]) end = next + 1;
        const auto length = static_cast<off_t>(end - slot) * store::BLOCK_SIZE;
        posix_fadvise(volume.data_fd.get(), static_cast<off_t>(slot) * store::BLOCK_SIZE, length, POSIX_FADV_WILLNEED);
        budget -= length;
        slot = end;
    }
}

// Asks for a raw image's short stretches of data, in order: each would
// otherwise be one small read that waits for the disk, while the kernel's
// readahead serves the long ones as the walk reads them in order. Holes
// between them are not asked for: they would fill the page cache with zeros.
// The stretches come from the extent map where there is one, a call per
// hundreds of them; the walk still seeks, whatever a map may have missed.
void Reader::read_scattered_ahead(off_t budget) {
    const int fd = source_.raw_fd();
    for_each_data(fd, source_.name(), source_.size(), [&](off_t data, off_t end) {
        if (budget <= 0 || end - data >= SCATTERED) return;
        posix_fadvise(fd, data, end - data, POSIX_FADV_WILLNEED);
        budget -= end - data;
    });
}

// -- bytes anywhere --------------------------------------------------------------

void Source::read(off_t position, char *buf, size_t count) const {
    // Whatever no transfer below fills must read as zeros: blocks without an entry and bytes past
    // a file's end.
    std::memset(buf, 0, count);
    if (count == 0) return;
    if (!volume_) {
        read_at(raw_fd_.get(), raw_path_, buf, count, position);
        return;
    }
    const Volume &volume = *volume_;
    const auto entry_size = static_cast<off_t>(store::ENTRY_SIZE);
    const off_t first = position / store::BLOCK_SIZE;
    // The block of the last byte wanted, not of the one after it; count is at least 1 here.
    const off_t last = (position + static_cast<off_t>(count) - 1) / store::BLOCK_SIZE;
    // The entries of the blocks touched, in one read; past the index's end
    // they are 0.
    std::vector<unsigned char> bytes(static_cast<size_t>(last - first + 1) * store::ENTRY_SIZE, 0);
    off_t begin = first * entry_size;
    size_t got = 0;
    // Also keeps the subtraction below positive before it is cast to an unsigned type.
    if (begin < volume.index_length)
        got = read_at(volume.index_fd.get(), volume.index_path, reinterpret_cast<char *>(bytes.data()),
                      std::min(bytes.size(), static_cast<size_t>(volume.index_length - begin)), begin);
    for (off_t block = first; block <= last; block++) {
        size_t at = static_cast<size_t>(block - first) * store::ENTRY_SIZE;
        // The remaining entries lie past what the index gave, so their blocks keep their zeros.
        if (at >= got) break;
        off_t entry = store::decode_entry(&bytes[at], std::min(store::ENTRY_SIZE, got - at));
        if (entry == 0) continue;
        if (!store::is_slot_entry(entry)) throw Error(corrupt_entry(volume, static_cast<uint64_t>(block)));
        // Clips the block to the bytes asked for. A read of 10 bytes that begins 5 bytes into a
        // block and ends inside it fills buf from 0, taken from entry + 5 in the data file.
        off_t from = std::max(position, block * store::BLOCK_SIZE);
        off_t to = std::min(position + static_cast<off_t>(count), (block + 1) * store::BLOCK_SIZE);
        read_at(volume.data_fd.get(), volume.data_path, buf + (from - position), static_cast<size_t>(to - from),
                entry + from % store::BLOCK_SIZE);
    }
}

void RegionBytes::read(off_t position, void *buf, size_t count) const {
    // Positions count from the region's start: in a region that starts at 1048576, position 1024
    // is byte 1049600 of the served file.
    source_.read(start_ + position, static_cast<char *>(buf), count);
}

}  // namespace img
