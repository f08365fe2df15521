// quorletfs-img: the regions of the disk in a served file, as sparsify reads
// them and ls, cat and copy-out name them: its partitions (or the one
// filesystem that fills it) and the linear logical volumes of LVM2 in them,
// each with its bytes, wherever in the served file they lie.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "img/fs/region.h"

namespace img {

// The bytes of a region that lie in pieces of another (a logical volume's
// extents in its physical volume), one after the other.
class PieceBytes : public fs::Bytes {
   public:
    PieceBytes(const fs::Bytes &outer, std::vector<fs::Range> pieces);
    off_t length() const override { return length_; }
    void read(off_t position, void *buf, size_t count) const override;

   private:
    const fs::Bytes &outer_;
    std::vector<fs::Range> pieces_;
    off_t length_ = 0;
};

// Where a stretch of a region's bytes lies outside it, given the region's
// pieces there: one range for each piece it crosses.
std::vector<fs::Range> through(const fs::Range &range, const std::vector<fs::Range> &pieces);
std::vector<fs::Range> through_all(const std::vector<fs::Range> &ranges, const std::vector<fs::Range> &pieces);

// A partition, the whole disk, or a logical volume in a partition.
struct FoundRegion {
    // How the commands name it: "1", "vg0/root", or "" for a disk without
    // a partition table; a logical volume also as "2/vg0/root".
    std::string name, long_name;
    std::string label;              // how messages name it: "partition 2 (LVM2_member): vg0/root (ext4)"
    std::string type;               // what libblkid found in it, "" for nothing known
    std::vector<fs::Range> pieces;  // in the served file, in order
    std::string not_inspected;      // why it cannot be looked into, or ""
    off_t start() const { return pieces.empty() ? 0 : pieces.front().start; }
    off_t length() const;
};

struct FoundRegions {
    std::string table;                 // "gpt", "dos", or "" for none
    std::vector<FoundRegion> regions;  // partitions by start, each followed by its logical volumes
};

// The regions of disk (the served file's bytes). A physical volume whose
// metadata is refused, or a logical volume that is not linear on it, has its
// reason in not_inspected; nothing here throws for them.
FoundRegions find_regions(const fs::Bytes &disk);

}  // namespace img
