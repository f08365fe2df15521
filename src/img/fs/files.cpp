/*
 * Maps the type numbers of modes and directory entries onto FileType, and turns a file's sorted
 * extents into one gapless run of bytes, passed to a callback in pieces of at most FILE_PIECE.
 */
#include "files.h"

#include <algorithm>

namespace img::fs {

FileType type_of_mode(uint32_t mode) {
    switch (mode & 0170000) {
        case 0100000:
            return FileType::regular;
        case 0040000:
            return FileType::directory;
        case 0120000:
            return FileType::symlink;
        default:
            return FileType::other;
    }
}

FileType type_of_entry(unsigned type) {
    switch (type) {
        case 1:
            return FileType::regular;
        case 2:
            return FileType::directory;
        case 7:
            return FileType::symlink;
        default:
            return FileType::other;
    }
}

void read_extents(const Bytes &bytes, const std::vector<FileExtent> &extents, uint64_t size, const char *what,
                  const std::function<void(uint64_t offset)> &twice,
                  const std::function<void(const char *, size_t)> &out) {
    std::vector<char> buffer(FILE_PIECE);
    uint64_t at = 0;
    // Emits zeros from at up to to and moves at there; emits nothing if at is already there or
    // beyond. The buffer is refilled on each call because extent reads leave file data in it.
    auto zeros = [&](uint64_t to) {
        std::fill(buffer.begin(), buffer.end(), 0);
        for (; at < to; at += std::min<uint64_t>(FILE_PIECE, to - at))
            out(buffer.data(), static_cast<size_t>(std::min<uint64_t>(FILE_PIECE, to - at)));
    };
    for (const FileExtent &extent : extents) {
        // Blocks past the end (preallocated, or kept for a later write) are
        // not the file's bytes.
        if (extent.offset >= size) break;
        // twice has to throw: if it returned, the overlapped bytes would go out a second time.
        if (extent.offset < at) twice(extent.offset);
        zeros(extent.offset);
        // With size 5000, an extent of 4096 bytes at offset 4096 gives 904. The break above keeps
        // the subtraction from wrapping.
        const uint64_t length = std::min(static_cast<uint64_t>(extent.place.length), size - extent.offset);
        if (extent.unwritten) {
            zeros(extent.offset + length);
            continue;
        }
        for (uint64_t done = 0; done < length;) {
            const auto count = static_cast<size_t>(std::min<uint64_t>(FILE_PIECE, length - done));
            read_checked(bytes, extent.place.start + static_cast<off_t>(done), buffer.data(), count, what);
            out(buffer.data(), count);
            done += count;
        }
        at = extent.offset + length;
    }
    // Fills a hole at the file's end.
    zeros(size);
}

}  // namespace img::fs
