// quorletfs-img sparsify: the physical extents of an LVM2 physical volume
// that no logical volume uses, and the linear logical volumes on it.
#pragma once

#include "region.h"

namespace img::fs {

// The physical extents of the volume (libblkid's "LVM2_member") that no
// segment of its volume group's metadata uses are unused. Each logical volume
// that lies wholly on this physical volume in linear segments is a Child
// ("vg0/root"), its pieces in the order of its logical extents, with
// not_inspected "". Every other logical volume (thin pools and thin volumes,
// snapshots and their origins, RAID, mirrors, caches, stripes, volumes that
// lie partly on other physical volumes, hidden volumes of LVM's own) keeps its
// extents and is named in Usage::not_inspected, one phrase each, joined by
// "; " ("lvm: thin pool vg0/pool not understood"); it is never a Child. The
// label, the metadata areas and everything outside the extents are kept.
//
// A physical volume with no metadata of its own (in no volume group, or its
// metadata areas ignored) is kept whole, said in not_inspected. Throws
// Refused for a label, a metadata area or metadata text that does not hold
// together, and for segments that lie past the extent count or overlap.
Usage lvm_usage(const Bytes &bytes);

}  // namespace img::fs
