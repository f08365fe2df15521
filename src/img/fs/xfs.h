// quorletfs-img sparsify: the blocks of an XFS filesystem that its free
// space b-trees give as free.
#pragma once

#include "region.h"

namespace img::fs {

// The free extents of each allocation group, where its by-block and by-size
// trees agree exactly (and its reverse map, when it has one, gives none of
// them an owner) and no inode chunk, fork, inode or refcount tree block
// that the files' own maps reach lies in them, of a filesystem whose
// internal log ends with an unmount record. A filesystem whose log is on another device is kept whole, said in
// not_inspected, and so is one with features this reader does not know. A
// realtime section lies on another device: the data section is still read,
// and not_inspected says so. Throws Refused for a log that needs recovery
// and for metadata that does not hold together.
Usage xfs_usage(const Bytes &bytes);

}  // namespace img::fs
