// quorletfs-img sparsify: the space of a btrfs filesystem on one device that
// neither its chunk tree nor its extent tree gives to anything, and that no
// tree and no file reaches.
#pragma once

#include "region.h"

namespace img::fs {

// Unused: the device's space that no chunk maps (its device tree agreeing
// with its chunk tree), and the space inside each chunk that no extent item
// uses (its extent items adding up to what its block group says is used).
// The first MiB and every superblock copy are never unused. Whatever the trees
// reach (every block of every tree the root tree names, every disk extent a
// file's EXTENT_DATA item names, in every subvolume and snapshot) must lie in
// an extent item of its kind, or the region is refused naming the block and
// the file that reaches it. Kept whole, said
// in not_inspected: a filesystem of several devices, a RAID profile, a
// checksum other than crc32c, features not understood. Throws Refused for a
// log tree to replay and for metadata that does not hold together.
Usage btrfs_usage(const Bytes &bytes);

}  // namespace img::fs
