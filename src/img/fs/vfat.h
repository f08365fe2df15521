// quorletfs-img sparsify: the clusters of a FAT12/16/32 filesystem that hold
// no file's bytes.
#pragma once

#include "region.h"

namespace img::fs {

// The data clusters that the FAT says are free and that no cluster chain of
// the directory tree reaches are unused. The reserved sectors (the boot
// sector, FSInfo, FAT32's backup boot sector), every copy of the FAT, the
// fixed root directory of FAT12/16, clusters the FAT marks bad or used by no
// chain, and anything past the last cluster are kept. Throws Refused for a
// boot sector that does not hold together, and for a FAT and a directory
// tree that disagree (copies that differ, a chain through a free cluster, a
// loop, two chains sharing a cluster, a chain not as long as its file), and
// for a directory entry that fsck.fat would take for damage (a long name's
// slots out of order, of another checksum, holding a cluster, or not ended
// by their short entry).
Usage vfat_usage(const Bytes &bytes);

}  // namespace img::fs
