// quorletfs-img: the one reader of what a volume or a raw image serves.
// Every command reads the served file through it: a volume's index in
// windows of entries, skipping its holes; the blocks that a source stores,
// in served-file order, without reading what it does not store (a volume's
// zero entries, a raw image's holes); and, for the readers of filesystems,
// any stretch of bytes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "img/fs/region.h"
#include "img/volume.h"

namespace img {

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

// A volume, or else a raw image: the served file that a command reads.
class Source {
   public:
    // Opens paths, INDEX DATA or (raw) one image, under a shared lock, or
    // without one when unlocked.
    Source(bool raw, const std::vector<std::string> &paths, bool unlocked);
    // A volume that the caller keeps open.
    explicit Source(const Volume &volume);

    // The volume, or nullptr for a raw image.
    const Volume *volume() const { return volume_; }
    // The bytes of the file it serves: VOLUME_SIZE for a volume, the length
    // of a raw image.
    off_t size() const;
    // The blocks it can store: a volume's entries (also beyond VOLUME_SIZE),
    // a raw image's blocks, a partial last one included.
    uint64_t blocks() const;
    // The index path, or the raw image's.
    const std::string &name() const;
    // Throws for a raw image longer than the volume it would become.
    void refuse_larger_than_volume() const;

    // Reads count bytes of the served file at position, anywhere and in any
    // order: zeros for blocks never written and for bytes past the end of a
    // file. Throws an Error for a corrupt entry, as the server fails such a
    // block.
    void read(off_t position, char *buf, size_t count) const;
    // The raw image's descriptor, -1 for a volume.
    int raw_fd() const { return raw_fd_.get(); }

   private:
    std::unique_ptr<Volume> opened_;  // the volume, when this source opened it
    const Volume *volume_ = nullptr;
    std::string raw_path_;
    Fd raw_fd_;
    off_t raw_length_ = 0;
};

// "INDEX: block N has a corrupt entry", as every command names one.
std::string corrupt_entry(const Volume &volume, uint64_t block);

// Whether a block of the served file is to be read at all.
using BlockFilter = std::function<bool(uint64_t block)>;

// Walks a source forward, block by block in served-file order. Calls must
// not go back: each first is at or past the previous call's first.
class Reader {
   public:
    // The blocks that wanted turns down read as blocks never written: they
    // are not read, and a corrupt entry among them is no failure.
    explicit Reader(const Source &source, BlockFilter wanted = nullptr);

    const Source &source() const { return source_; }

    // Tells the reader that the walk reads every block it wants, so their
    // bytes are fetched ahead: a volume's slots are asked for in slot order,
    // in large reads over runs of neighbouring slots, before the walk reads
    // them in served-file order (a volume written in random order keeps
    // neighbouring blocks far apart), no more than half the memory available
    // holds; the rest is read as the walk reaches it. A raw image, read in
    // order, gets the kernel's larger readahead for sequential reads, which
    // keeps the next reads in flight, and its short stretches of data are
    // asked for at once, since no readahead sees them coming.
    void read_ahead();

    // The first block in [from, end) that the source stores (a non-zero
    // entry, or a block that is not all hole), or end.
    uint64_t next_stored(uint64_t from, uint64_t end);
    // Reads count blocks from first into bytes (zeros where nothing is
    // stored, or past the end of a file) and sets stored[i] for each block
    // that the source stores. Blocks whose bytes follow each other in the
    // file are read in one transfer. Throws on a corrupt entry, whose block
    // the server cannot read either.
    void read(uint64_t first, size_t count, char *bytes, std::vector<char> &stored);

   private:
    // A volume's entry for block, 0 where the index has none.
    off_t entry(uint64_t block);
    // Where in its file block's bytes begin, or -1 for a block not stored
    // (or not wanted).
    off_t place(uint64_t block);
    uint64_t next_candidate(uint64_t from, uint64_t end);
    void read_slots_ahead(off_t budget);
    void read_scattered_ahead(off_t budget);

    const Source &source_;
    BlockFilter wanted_;
    std::unique_ptr<EntryWindows> windows_;
    bool have_window_ = false, windows_done_ = false;
    uint64_t window_first_ = 0, window_end_ = 0;
    off_t data_ = 0, hole_ = 0;  // a raw image's stretch of data last found
};

// A stretch of the served file, [start, start + length), as the readers of
// filesystems see a region.
class RegionBytes : public fs::Bytes {
   public:
    RegionBytes(const Source &source, off_t start, off_t length) : source_(source), start_(start), length_(length) {}
    off_t length() const override { return length_; }
    void read(off_t position, void *buf, size_t count) const override;

   private:
    const Source &source_;
    off_t start_, length_;
};

}  // namespace img
