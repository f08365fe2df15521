// quorletfs-img: the served file of a volume, or a raw image, read block by
// block in served-file order, for compare and measure. Neither reads what an
// image does not store: a volume's index holes and zero entries, a raw
// image's holes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "img_volume.h"

namespace img {

// A volume, or else a raw image.
struct Image {
    std::unique_ptr<Volume> volume;
    std::string raw_path;
    Fd raw_fd;
    off_t raw_length = 0;

    // The bytes of the file it serves: VOLUME_SIZE for a volume, the length
    // of a raw image.
    off_t size() const;
    // The blocks it can store: a volume's entries (also beyond VOLUME_SIZE),
    // a raw image's blocks, a partial last one included.
    uint64_t blocks() const;
    // The index path, or the raw image's.
    const std::string &name() const;
};

// Opens paths (INDEX DATA, or one raw image) under a shared lock, or
// without one when unlocked.
Image open_image(bool raw, const std::vector<std::string> &paths, bool unlocked);

// The bytes that a file takes on its file system (st_blocks).
off_t disk_size(const Fd &fd, const std::string &path);

// Walks an image forward. Calls must not go back: each first is at or past
// the previous call's first.
class BlockReader {
   public:
    explicit BlockReader(const Image &image);

    // The first block in [from, end) that the image stores (a non-zero
    // entry, or a block that is not all hole), or end.
    uint64_t next_stored(uint64_t from, uint64_t end);
    // Reads count blocks from first into bytes (zeros where nothing is
    // stored, or past the end of a file) and sets stored[i] for each block
    // that the image stores. Throws on a corrupt entry, whose block the
    // server cannot read either.
    void read(uint64_t first, size_t count, char *bytes, std::vector<char> &stored);

   private:
    // A volume's entry for block, 0 where the index has none.
    off_t entry(uint64_t block);
    void read_volume(uint64_t first, size_t count, char *bytes, std::vector<char> &stored);
    void read_raw(uint64_t first, size_t count, char *bytes, std::vector<char> &stored);

    const Image &image_;
    std::unique_ptr<EntryWindows> windows_;
    bool have_window_ = false, windows_done_ = false;
    uint64_t window_first_ = 0, window_end_ = 0;
};

}  // namespace img
