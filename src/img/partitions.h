// quorletfs-img: the partitions of the disk in a volume's served file, or
// the one filesystem that fills it, found with libblkid.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "img/reader.h"

namespace img {

// A partition, or the whole served file when it holds no partition table.
struct Partition {
    off_t start = 0, length = 0;  // bytes of the served file
    int number = 0;               // in the partition table; 0 for the whole file
    std::string type;             // what libblkid found in it ("ext4", "swap"), "" for nothing known
};

struct Layout {
    std::string table;  // "dos", "gpt", ...; "" for none
    // Sorted by start; extended partitions, which only hold others, are left
    // out. Without a table, the whole served file.
    std::vector<Partition> partitions;
};

// libblkid reads a file, so it is given a sparse copy in memory of the few
// stretches it looks at: the disk's first 256 KiB (its last MiB too when
// nothing is found there), each partition's first 256 KiB, and the 2 MiB
// after each logical partition, where the next one's table usually is.
// Whatever it cannot see there (a table at an unusual place) it misses,
// which leaves that space to be kept as it is.
Layout find_layout(const Source &source);

}  // namespace img
