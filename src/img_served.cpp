/*
 * Turns a byte range of the served file into reads of the two backing files. The range is cut into
 * blocks, their index entries are fetched together, and an entry that names a slot leads to a read
 * of the data file. The buffer starts as zeros, so whatever no read fills stays zero.
 */
#include "img_served.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "format.h"

namespace img {

void read_served(const Volume &volume, char *buf, size_t count, off_t position) {
    if (count == 0) return;
    const auto entry_size = static_cast<off_t>(store::ENTRY_SIZE);
    const off_t first = position / store::BLOCK_SIZE;
    const off_t last = (position + static_cast<off_t>(count) - 1) / store::BLOCK_SIZE;
    // The entries of the blocks touched, in one read; past the index's end
    // they are 0.
    std::vector<unsigned char> bytes(static_cast<size_t>(last - first + 1) * store::ENTRY_SIZE, 0);
    off_t begin = first * entry_size;
    size_t got = 0;
    // Past the index's end the subtraction would go negative and become a huge size_t.
    if (begin < volume.index_length)
        got = read_at(volume.index_fd.get(), volume.index_path, reinterpret_cast<char *>(bytes.data()),
                      std::min(bytes.size(), static_cast<size_t>(volume.index_length - begin)), begin);
    std::memset(buf, 0, count);
    for (off_t block = first; block <= last; block++) {
        size_t at = static_cast<size_t>(block - first) * store::ENTRY_SIZE;
        // Offsets rise with the block, so no later block has an entry either.
        if (at >= got) break;
        off_t entry = store::decode_entry(&bytes[at], std::min(store::ENTRY_SIZE, got - at));
        if (entry == 0) continue;
        if (!store::is_slot_entry(entry))
            throw Error(volume.index_path + ": block " + std::to_string(block) +
                        " has a corrupt entry (see: quorletfs-img check)");
        // Clip the block to the range. If blocks were 4096 bytes, position 5000 and count 4000
        // would give 5000 to 8192, then 8192 to 9000 at buf + 3192.
        off_t from = std::max(position, block * store::BLOCK_SIZE);
        off_t to = std::min(position + static_cast<off_t>(count), (block + 1) * store::BLOCK_SIZE);
        read_at(volume.data_fd.get(), volume.data_path, buf + (from - position), static_cast<size_t>(to - from),
                entry + from % store::BLOCK_SIZE);
    }
}

}  // namespace img
