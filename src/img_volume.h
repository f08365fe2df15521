// quorletfs-img: opening and reading a volume's backing files offline, and
// what a scan of them finds.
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

// "path: strerror(err)".
std::string describe(const std::string &path, int err);

// A descriptor closed on destruction.
class Fd {
   public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept;
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;

    int get() const { return fd_; }
    int release();
    void reset();

   private:
    int fd_ = -1;
};

// Opens an existing regular file. O_NONBLOCK keeps a FIFO (or a device)
// from blocking the open before fstat can refuse it. Throws an Error that
// names path.
Fd open_regular(const std::string &path, int flags);

// Takes a lock of kind (LOCK_SH or LOCK_EX) without waiting, as the server
// takes its own (pair::lock: flock, or an OFD lock where flock is
// unsupported). A running quorletfs holds LOCK_EX on its backing files, so
// either kind fails while it serves them.
void lock(const Fd &fd, const std::string &path, int kind);

// Opens an existing regular file to take a lock of kind on it. An OFD lock
// taken exclusively needs a descriptor open for writing, so for LOCK_EX the
// file is opened for writing too where that is permitted (flock needs no
// write access).
Fd open_to_lock(const std::string &path, int kind);

// Reads count bytes at position, fewer only at the end of the file.
size_t read_at(int fd, const std::string &path, char *buf, size_t count, off_t position);
void write_at(int fd, const std::string &path, const char *buf, size_t count, off_t position);

// The first byte from position on that is not in a hole, or -1 when only a
// hole follows. A file system without SEEK_DATA has no holes.
off_t next_data(int fd, const std::string &path, off_t position);
// The first hole from position on (the file's end counts as one).
off_t next_hole(int fd, const std::string &path, off_t position, off_t length);

// True when the count bytes at buf are all zero.
bool all_zero(const char *buf, size_t count);

// True when both paths name one existing file.
bool same_file(const std::string &a, const std::string &b);

// True when the first MiB of the regular file at path, from its first byte
// that is not in a hole, reads as a quorletfs index: valid entries and no
// corrupt one. False for anything else, a missing file too.
bool looks_like_index(const std::string &path);

// What the server's rules for a pair let an existing file be. Only an index:
// its slot 0 holds bytes (refused as a data file) and it looks like an index
// (above). Only a data file: its slot 0 holds only zeros and those first
// entries are ones the server refuses in an index (pair::looks_foreign).
// False for anything else (an empty file or one of zeros is either; a raw
// image, neither), a missing file too.
bool only_an_index(const std::string &path);
bool only_a_data_file(const std::string &path);

// How the commands open a volume: under a shared lock (info, map, check,
// convert's source), an exclusive one with the index writable (check -r), or
// with no lock at all (-U), beside a server that may change it meanwhile.
enum class Access { shared, exclusive, unlocked };

// A volume's index and data file, kept open (and locked) until destruction.
// Nothing of the index is held in memory; read it with EntryWindows.
struct Volume {
    Volume(const std::string &index_path, const std::string &data_path, Access access);

    // Entries in the index, a partial last one included.
    uint64_t entry_count() const;

    std::string index_path, data_path;
    Fd index_fd, data_fd;
    off_t index_length = 0, data_length = 0;
};

// Walks the index in windows of up to WINDOW entries, skipping its holes
// without reading them (their entries are 0). Entries are decoded as the
// server reads them, a partial last one included.
class EntryWindows {
   public:
    static constexpr size_t WINDOW = 131072;  // 1 MiB of index

    explicit EntryWindows(const Volume &volume, size_t window = WINDOW);
    // Moves to the next window that may hold non-zero entries; false at the
    // end of the index.
    bool next();

    uint64_t first() const { return first_; }
    size_t size() const { return size_; }
    off_t operator[](size_t i) const { return entries_[i]; }
    // Replaces entry i of this window with 0 in the index file (check -r).
    void clear(size_t i);
    // Writes the cleared entries of this window back to the index.
    void write_back();

   private:
    const Volume &volume_;
    size_t window_;
    uint64_t first_ = 0, size_ = 0, next_ = 0;
    std::vector<off_t> entries_;
    std::vector<unsigned char> bytes_;
    bool changed_ = false;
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
