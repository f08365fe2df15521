/*
 * Serves the blocks of a volume or a raw image through one interface, so that a caller need not
 * know which kind it holds. Whether image.volume is set decides the path throughout: index entries
 * looked up window by window, or data and holes found in the raw file itself. open_image settles
 * the kind and the lock. A BlockReader then keeps a reference to the Image, which must outlive it,
 * and goes through the index windows once, which is why its block numbers may not go back.
 */
#include "img_image.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "format.h"

namespace img {

off_t Image::size() const { return volume ? store::VOLUME_SIZE : raw_length; }

uint64_t Image::blocks() const {
    if (volume) return volume->entry_count();
    // Rounds up: a raw image of 10000 bytes has (10000 + 4095) / 4096 = 3 blocks.
    return static_cast<uint64_t>((raw_length + store::BLOCK_SIZE - 1) / store::BLOCK_SIZE);
}

const std::string &Image::name() const { return volume ? volume->index_path : raw_path; }

Image open_image(bool raw, const std::vector<std::string> &paths, bool unlocked) {
    Image image;
    if (!raw) {
        image.volume = std::make_unique<Volume>(paths[0], paths[1], unlocked ? Access::unlocked : Access::shared);
        return image;
    }
    image.raw_path = paths[0];
    image.raw_fd = open_regular(image.raw_path, O_RDONLY);
    if (!unlocked) lock(image.raw_fd, image.raw_path, LOCK_SH);
    image.raw_length = lseek(image.raw_fd.get(), 0, SEEK_END);
    if (image.raw_length < 0) throw Error(describe(image.raw_path, errno));
    return image;
}

off_t disk_size(const Fd &fd, const std::string &path) {
    struct stat st;
    if (fstat(fd.get(), &st) != 0) throw Error(describe(path, errno));
    // st_blocks counts units of 512 bytes, whatever block size the file system uses.
    return static_cast<off_t>(st.st_blocks) * 512;
}

BlockReader::BlockReader(const Image &image) : image_(image) {
    if (image.volume) windows_ = std::make_unique<EntryWindows>(*image.volume);
}

off_t BlockReader::entry(uint64_t block) {
    // Loads windows until one ends past block. If that window starts after block, block lies in an
    // index hole and reads as 0. After the last window, windows_done_ stops further next() calls,
    // while entries of that window can still be looked up.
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

uint64_t BlockReader::next_stored(uint64_t from, uint64_t end) {
    if (!image_.volume) {
        off_t data = next_data(image_.raw_fd.get(), image_.raw_path, static_cast<off_t>(from) * store::BLOCK_SIZE);
        if (data < 0 || data >= image_.raw_length) return end;
        // Data may begin inside a block, so the division rounds down to the block that holds it:
        // byte 9000 gives block 2.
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

void BlockReader::read(uint64_t first, size_t count, char *bytes, std::vector<char> &stored) {
    // Both readers fill in only what is stored, so the zeros for holes, and for the tail of a
    // partial last block, come from here.
    std::fill(bytes, bytes + count * store::BLOCK_SIZE, 0);
    stored.assign(count, 0);
    if (image_.volume) {
        read_volume(first, count, bytes, stored);
    } else {
        read_raw(first, count, bytes, stored);
    }
}

// Blocks whose slots follow each other in the data file are read in one
// transfer.
void BlockReader::read_volume(uint64_t first, size_t count, char *bytes, std::vector<char> &stored) {
    const Volume &volume = *image_.volume;
    for (size_t i = 0; i < count;) {
        off_t slot = entry(first + i);
        if (slot == 0) {
            i++;
            continue;
        }
        if (!store::is_slot_entry(slot))
            throw Error(volume.index_path + ": block " + std::to_string(first + i) +
                        " has a corrupt entry (see: quorletfs-img check)");
        // Entries 8192, 12288 and 16384 for three blocks in a row make a run of 3, read as 12288
        // bytes from offset 8192.
        size_t run = 1;
        while (i + run < count && entry(first + i + run) == slot + static_cast<off_t>(run) * store::BLOCK_SIZE) run++;
        read_at(volume.data_fd.get(), volume.data_path, bytes + i * store::BLOCK_SIZE, run * store::BLOCK_SIZE, slot);
        std::fill(stored.begin() + static_cast<ptrdiff_t>(i), stored.begin() + static_cast<ptrdiff_t>(i + run), 1);
        i += run;
    }
}

// Only the stretches that hold data are read; the holes stay zeros.
void BlockReader::read_raw(uint64_t first, size_t count, char *bytes, std::vector<char> &stored) {
    const int fd = image_.raw_fd.get();
    const off_t begin = static_cast<off_t>(first) * store::BLOCK_SIZE;
    const off_t end = std::min(image_.raw_length, begin + static_cast<off_t>(count) * store::BLOCK_SIZE);
    for (off_t at = begin; at < end;) {
        off_t data = next_data(fd, image_.raw_path, at);
        if (data < 0 || data >= end) break;
        off_t hole = std::min(end, next_hole(fd, image_.raw_path, data, image_.raw_length));
        read_at(fd, image_.raw_path, bytes + (data - begin), static_cast<size_t>(hole - data), data);
        auto from = static_cast<size_t>((data - begin) / store::BLOCK_SIZE);
        // The start rounds down and the end rounds up, so a block with some data counts as stored:
        // data from byte 5000 to 9000 of the request marks blocks 1 and 2.
        auto to = static_cast<size_t>((hole - begin + store::BLOCK_SIZE - 1) / store::BLOCK_SIZE);
        std::fill(stored.begin() + static_cast<ptrdiff_t>(from), stored.begin() + static_cast<ptrdiff_t>(to), 1);
        at = hole;
    }
}

}  // namespace img
