// quorletfs-img: the free blocks of an ext2, ext3 or ext4 filesystem in a
// volume's served file, from its block bitmaps, read with libext2fs.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "img_volume.h"

namespace img {

// Opens, read-only, the filesystem at byte start of the served file, which
// may span up to length bytes, reading only what libext2fs asks for (the
// superblock, the group descriptors, the block bitmaps) straight from the
// volume. Sets unused[v] for every 4096-byte block v of the served file that
// lies inside the filesystem and whose filesystem blocks the bitmaps all
// mark free, whatever their size. Returns the bytes the filesystem spans.
//
// Throws an Error beginning with name for a filesystem whose bitmaps cannot
// be trusted as they are (its journal needs recovery, it is marked as having
// errors or was not cleanly unmounted: "run e2fsck on it first"), one with a
// feature libext2fs cannot open, and one larger than its partition.
off_t find_unused_blocks(const Volume &volume, off_t start, off_t length, const std::string &name,
                         std::vector<bool> &unused);

}  // namespace img
