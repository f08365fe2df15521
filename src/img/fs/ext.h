// quorletfs-img sparsify: the free blocks of an ext2, ext3 or ext4
// filesystem, from its block bitmaps, read with libext2fs.
#pragma once

#include <string>

#include "region.h"

namespace img::fs {

// Opens, read-only, the filesystem at the start of bytes, reading only what
// libext2fs asks for (the superblock, the group descriptors, the block
// bitmaps). Its unused ranges are the runs of filesystem blocks, from the
// first data block on (the boot sector of a 1 KiB filesystem is in no
// bitmap), that the bitmaps all mark free, whatever their size.
//
// Throws Refused, its message beginning with name, for a filesystem whose
// bitmaps cannot be trusted as they are (its journal needs recovery, it is
// marked as having errors or was not cleanly unmounted: "run e2fsck on it
// first"), one with a feature libext2fs cannot open, and one larger than its
// region.
Usage ext_usage(const Bytes &bytes, const std::string &name);

}  // namespace img::fs
