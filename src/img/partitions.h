// quorletfs-img: the partitions of the disk in a volume's served file, or
// the one filesystem that fills it, and what lies in any region (a
// partition, a logical volume), found with libblkid.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "img/fs/region.h"

namespace img {

// A partition, or the whole disk when it holds no partition table.
struct Partition {
    off_t start = 0, length = 0;  // bytes of the disk
    int number = 0;               // in the partition table; 0 for the whole disk
    std::string type;             // what libblkid found in it ("ext4", "swap"), "" for nothing known
};

struct Layout {
    std::string table;  // "dos", "gpt", ...; "" for none
    // Sorted by start; extended partitions, which only hold others, are left
    // out. Without a table, the whole disk.
    std::vector<Partition> partitions;
};

// libblkid reads a file, so it is given a sparse copy in memory of the few
// stretches it looks at: the disk's first 256 KiB (its last MiB too when
// nothing is found there), each partition's first 256 KiB and last MiB
// (where RAID members keep their superblocks), and the 2 MiB after each
// logical partition, where the next one's table usually is. Whatever it
// cannot see there (a table at an unusual place) it misses, which leaves
// that space to be kept as it is. Partitions end at the disk's end.
Layout find_layout(const fs::Bytes &disk);

// What libblkid finds in a region, from the same stretches as a partition's:
// a filesystem, a volume manager's or RAID member's label, an encrypted
// volume's header ("ext4", "LVM2_member", "crypto_LUKS"), or "" for none,
// or for two that it cannot tell apart.
std::string region_type(const fs::Bytes &region);

}  // namespace img
