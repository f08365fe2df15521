// quorletfs-img sparsify: the free blocks of an ext2, ext3 or ext4
// filesystem, from its block bitmaps, each proven unused by its inodes' block
// maps, read with libext2fs.
#pragma once

#include <string>

#include "region.h"

namespace img::fs {

// Opens, read-only, the filesystem at the start of bytes, reading only its
// metadata: the superblock, the group descriptors, the bitmaps, every slot
// of every inode table, the block maps of the inodes in use (extent trees or
// indirect blocks) and the directories from the root (ext_files.h). Its
// unused ranges are the runs of filesystem blocks, from the first data block
// on (the boot sector of a 1 KiB filesystem is in no bitmap), that the
// bitmaps all mark free, whatever their size, once a second reading that
// ignores the block bitmaps (every superblock copy, descriptor, bitmap,
// inode table, the multiple-mount protection block, and every block an
// inode in use maps, its xattr block included) finds none of them in use,
// less the blocks of inodes that look in use in slots the descriptors call
// unused (named in not_inspected). Reads the free blocks too, for the
// doubt: free blocks that
// hold far more bytes that are not zero than the filesystem ever wrote by
// its own count (s_kbytes_written), as a stale signature over other data
// leaves them.
//
// Throws Refused, its message beginning with name, for a filesystem whose
// bitmaps cannot be trusted as they are (its journal needs recovery, it is
// marked as having errors or was not cleanly unmounted, or a block they call
// free is in use: "run e2fsck on it first"), one whose metadata does not
// hold together (an inode whose i_blocks is not what it maps, a directory
// entry naming an inode not in use), one with a feature libext2fs cannot
// open, and one larger than its region.
Usage ext_usage(const Bytes &bytes, const std::string &name);

}  // namespace img::fs
