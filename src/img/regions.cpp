/*
 * Turns a disk's bytes into a flat list of regions: each partition found by find_layout, followed
 * by the logical volumes when its type is LVM2_member. A region is a list of ranges in the disk,
 * so a logical volume scattered over extents is handled like a partition with one range. Ranges
 * given relative to a physical volume are translated to disk offsets by through_all, and
 * PieceBytes then reads them as one continuous stretch. An LVM refusal ends up as text in the
 * region's not_inspected, and the scan goes on.
 */
#include "img/regions.h"

#include <algorithm>

#include "img/fs/lvm.h"
#include "img/partitions.h"

namespace img {

// Keeps only a reference to outer, which must outlive this object.
PieceBytes::PieceBytes(const fs::Bytes &outer, std::vector<fs::Range> pieces)
    : outer_(outer), pieces_(std::move(pieces)) {
    for (const fs::Range &piece : pieces_) length_ += piece.length;
}

// Callers stay within length(): past the last piece the loop just ends, leaving the rest of buf
// untouched.
void PieceBytes::read(off_t position, void *buf, size_t count) const {
    auto *out = static_cast<char *>(buf);
    for (const fs::Range &piece : pieces_) {
        if (count == 0) return;
        // With pieces of 100 and 50 bytes, position 120 skips the first and becomes 20 in the
        // second.
        if (position >= piece.length) {
            position -= piece.length;
            continue;
        }
        const size_t part = std::min(count, static_cast<size_t>(piece.length - position));
        fs::read_checked(outer_, piece.start + position, out, part, "an extent of a logical volume");
        out += part;
        count -= part;
        position = 0;
    }
}

// For range {50, 100} and pieces {1000, 80} and {5000, 80}, the result is {1050, 30} and {5000,
// 70}.
std::vector<fs::Range> through(const fs::Range &range, const std::vector<fs::Range> &pieces) {
    std::vector<fs::Range> out;
    off_t at = 0;  // where the piece begins in the region
    for (const fs::Range &piece : pieces) {
        const off_t from = std::max(range.start, at), to = std::min(range.start + range.length, at + piece.length);
        if (from < to) out.push_back({piece.start + (from - at), to - from});
        at += piece.length;
    }
    return out;
}

std::vector<fs::Range> through_all(const std::vector<fs::Range> &ranges, const std::vector<fs::Range> &pieces) {
    std::vector<fs::Range> out;
    for (const fs::Range &range : ranges)
        for (const fs::Range &part : through(range, pieces)) out.push_back(part);
    return out;
}

off_t FoundRegion::length() const {
    off_t length = 0;
    for (const fs::Range &piece : pieces) length += piece.length;
    return length;
}

namespace {

std::string typed(const std::string &name, const std::string &type) {
    return name + " (" + (type.empty() ? std::string("unknown") : type) + ")";
}

// The logical volumes of a physical volume, after it.
void add_logical_volumes(const fs::Bytes &disk, FoundRegions &found) {
    // A copy, since the push_back below may reallocate the vector and leave a reference dangling.
    const FoundRegion volume = found.regions.back();
    const PieceBytes bytes(disk, volume.pieces);
    fs::Usage usage;
    try {
        usage = fs::lvm_usage(bytes);
    } catch (const fs::Refused &refusal) {
        found.regions.back().not_inspected = refusal.what();
        return;
    }
    // back() is still the physical volume here; once the loop appends, it no longer is.
    found.regions.back().not_inspected = usage.not_inspected;
    for (const fs::Child &child : usage.children) {
        FoundRegion inner;
        inner.name = child.name;
        inner.long_name = volume.name + "/" + child.name;
        inner.pieces = through_all(child.pieces, volume.pieces);
        inner.not_inspected = child.not_inspected;
        if (inner.not_inspected.empty()) {
            try {
                inner.type = region_type(PieceBytes(disk, inner.pieces));
            } catch (const fs::Refused &refusal) {
                inner.not_inspected = refusal.what();
            }
        }
        // A volume group inside a logical volume would let a disk hold itself.
        if (inner.type == "LVM2_member") inner.not_inspected = "lvm: nested volume group not understood";
        inner.label = volume.label + ": " + typed(child.name, inner.type);
        found.regions.push_back(inner);
    }
}

}  // namespace

FoundRegions find_regions(const fs::Bytes &disk) {
    const Layout layout = find_layout(disk);
    FoundRegions found;
    found.table = layout.table;
    for (const Partition &partition : layout.partitions) {
        FoundRegion region;
        region.name = partition.number == 0 ? "" : std::to_string(partition.number);
        region.label = typed(partition.number == 0 ? "volume" : "partition " + region.name, partition.type);
        region.type = partition.type;
        region.pieces = {{partition.start, partition.length}};
        found.regions.push_back(region);
        // Must follow the push_back, because the callee takes the last region as its physical
        // volume.
        if (region.type == "LVM2_member") add_logical_volumes(disk, found);
    }
    return found;
}

}  // namespace img
