// The btrfs structures this reader relies on beyond those btrfs_files.cpp
// reads (the superblock, the chunk tree, the root tree and the file trees),
// as the kernel defines them (include/uapi/linux/btrfs_tree.h) and btrfs's
// documentation describes them ("On-disk format"). Every field is
// little-endian; addresses in trees are logical, mapped to the device through
// the chunks. Superblock copies lie at 64 KiB, 64 MiB and 256 GiB.
//   device tree (4): DEV_EXTENT (devid, 204, physical), struct
//     btrfs_dev_extent: chunk_tree, chunk_objectid, chunk_offset, length.
//   extent tree (2): EXTENT_ITEM (logical, 168, length), struct
//     btrfs_extent_item: refs, generation, flags (1 data, 2 tree block);
//     METADATA_ITEM (logical, 169, level), one tree block of nodesize bytes.
//     BLOCK_GROUP_ITEM (logical, 192, length), struct btrfs_block_group_item:
//     used, chunk_objectid, flags; in the block group tree (11) instead with
//     COMPAT_RO_BLOCK_GROUP_TREE.
//
// Two pairs of readings decide: the chunk tree's stripes and the device
// tree's extents must be the same physical ranges, and the extent items of
// each block group must add up to its used bytes. What lies outside every
// chunk, and what inside a chunk no extent item covers, is unused. A reading
// of what the trees and the files reach, which reads no free-space structure,
// must then find all it reaches inside the extent items.
#include "btrfs.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "btrfs_files.h"

namespace img::fs {

namespace {

using btrfs::BLOCK_GROUP_TREE, btrfs::CHUNK_TREE, btrfs::DEV_TREE, btrfs::EXTENT_TREE;
using btrfs::disagree;
using btrfs::Filesystem;
using btrfs::Key;

constexpr off_t KIB = 1024, MIB = 1024 * KIB;
// The kernel allocates nothing in the 64 KiB stripe that holds a superblock
// copy, inside a chunk or not (exclude_super_stripes), nor in the first MiB,
// which it leaves to boot loaders.
constexpr off_t SUPER_COPIES[] = {64 * KIB, 64 * MIB, 256 * 1024 * MIB};
constexpr off_t SUPER_STRIPE = 64 * KIB;
constexpr off_t RESERVED = MIB;

constexpr size_t DEV_EXTENT_SIZE = 48, BLOCK_GROUP_SIZE = 24, EXTENT_ITEM_SIZE = 24;
constexpr int MAX_LEVEL = 8;
constexpr uint64_t FIRST_CHUNK_TREE = 256;
constexpr uint8_t EXTENT_ITEM = 168, METADATA_ITEM = 169, BLOCK_GROUP_ITEM = 192, DEV_EXTENT = 204;
constexpr uint64_t EXTENT_FLAG_DATA = 1, EXTENT_FLAG_TREE_BLOCK = 2;
constexpr uint64_t COMPAT_RO_BLOCK_GROUP_TREE = 1 << 3;

struct DevExtent {
    uint64_t physical = 0, length = 0, chunk = 0;
    bool operator==(const DevExtent &) const = default;
};

struct Extent {
    uint64_t start = 0, length = 0;
    bool tree_block = false;
};

struct BlockGroup {
    uint64_t start = 0, length = 0, used = 0, flags = 0;
};

const btrfs::RootItem &root_of(const Filesystem &fs, uint64_t tree) {
    const btrfs::RootItem *item = fs.root(tree);
    if (item == nullptr) disagree("the root tree has no " + fs.tree_name(tree).substr(4));
    return *item;
}

// First reading of the device: the chunk tree's stripes are the device
// tree's extents, one for one.
std::vector<DevExtent> read_dev_extents(Filesystem &fs) {
    std::vector<DevExtent> extents;
    fs.walk(DEV_TREE, root_of(fs, DEV_TREE).root, [&](const Key &key, const unsigned char *p, size_t size) {
        if (key.type != DEV_EXTENT) return;
        if (key.objectid != fs.devid())
            disagree("the device tree has an extent on device " + std::to_string(key.objectid));
        if (size < DEV_EXTENT_SIZE || le64(p) != CHUNK_TREE || le64(p + 8) != FIRST_CHUNK_TREE)
            disagree("a malformed device extent at physical byte " + std::to_string(key.offset));
        extents.push_back({key.offset, le64(p + 24), le64(p + 16)});
    });

    std::vector<DevExtent> stripes;
    for (const auto &[logical, chunk] : fs.chunks().all())
        for (int i = 0; i < chunk.copies; i++) stripes.push_back({chunk.stripes[i], chunk.length, logical});
    std::sort(stripes.begin(), stripes.end(),
              [](const DevExtent &a, const DevExtent &b) { return a.physical < b.physical; });
    auto [stripe, extent] = std::mismatch(stripes.begin(), stripes.end(), extents.begin(), extents.end());
    if (stripe != stripes.end() && (extent == extents.end() || stripe->physical <= extent->physical))
        disagree("physical byte " + std::to_string(stripe->physical) + " is a stripe of the chunk at logical " +
                 std::to_string(stripe->chunk) + " (" + std::to_string(stripe->length) +
                 " bytes) that the device tree does not have");
    if (extent != extents.end())
        disagree("physical byte " + std::to_string(extent->physical) +
                 " begins a device extent of the chunk at logical " + std::to_string(extent->chunk) + " (" +
                 std::to_string(extent->length) + " bytes) that the chunk tree does not have");

    uint64_t allocated = 0, end = 0;
    for (const DevExtent &e : extents) {
        if (e.physical < end) disagree("device extents overlap at physical byte " + std::to_string(e.physical));
        if (e.length > fs.device_bytes() || e.physical > fs.device_bytes() - e.length)
            disagree("the device extent at physical byte " + std::to_string(e.physical) + " ends past the device");
        end = e.physical + e.length;
        allocated += e.length;
    }
    if (allocated != fs.device_used())
        disagree("the device item says " + std::to_string(fs.device_used()) +
                 " bytes are allocated, its extents add up to " + std::to_string(allocated));
    return extents;
}

// First reading inside the chunks: the extent items, and the block groups
// whose used bytes they must add up to.
void read_extents(Filesystem &fs, std::vector<Extent> &extents, std::vector<BlockGroup> &groups) {
    auto block_group = [&](const Key &key, const unsigned char *p, size_t size) {
        if (size < BLOCK_GROUP_SIZE || le64(p + 8) != FIRST_CHUNK_TREE)
            disagree("a malformed block group item at logical " + std::to_string(key.objectid));
        groups.push_back({key.objectid, key.offset, le64(p), le64(p + 16)});
    };
    fs.walk(EXTENT_TREE, root_of(fs, EXTENT_TREE).root, [&](const Key &key, const unsigned char *p, size_t size) {
        if (key.type == BLOCK_GROUP_ITEM) return block_group(key, p, size);
        if (key.type != EXTENT_ITEM && key.type != METADATA_ITEM) return;
        if (key.type == METADATA_ITEM && key.offset >= MAX_LEVEL)
            disagree("the tree block at logical " + std::to_string(key.objectid) + " has level " +
                     std::to_string(key.offset));
        Extent extent{key.objectid, key.type == EXTENT_ITEM ? key.offset : fs.nodesize(), key.type == METADATA_ITEM};
        if (key.type == EXTENT_ITEM) {
            const uint64_t flags =
                size < EXTENT_ITEM_SIZE ? 0 : le64(p + 16) & (EXTENT_FLAG_DATA | EXTENT_FLAG_TREE_BLOCK);
            if (flags != EXTENT_FLAG_DATA && flags != EXTENT_FLAG_TREE_BLOCK)
                disagree("the extent item at logical " + std::to_string(extent.start) +
                         " is neither data nor a tree block");
            extent.tree_block = flags == EXTENT_FLAG_TREE_BLOCK;
        }
        if (extent.length == 0 || extent.length % fs.sectorsize() != 0 || extent.start % fs.sectorsize() != 0 ||
            extent.length > UINT64_MAX - extent.start)
            disagree("the extent at logical " + std::to_string(extent.start) + " has a length of " +
                     std::to_string(extent.length));
        if (!extents.empty() && extents.back().start + extents.back().length > extent.start)
            disagree("extent items overlap at logical " + std::to_string(extent.start));
        extents.push_back(extent);
    });
    if (fs.compat_ro() & COMPAT_RO_BLOCK_GROUP_TREE) {
        fs.walk(BLOCK_GROUP_TREE, root_of(fs, BLOCK_GROUP_TREE).root,
                [&](const Key &key, const unsigned char *p, size_t size) {
                    if (key.type == BLOCK_GROUP_ITEM) block_group(key, p, size);
                });
    }
    std::stable_sort(groups.begin(), groups.end(),
                     [](const BlockGroup &a, const BlockGroup &b) { return a.start < b.start; });

    for (size_t i = 1; i < groups.size(); i++)
        if (groups[i].start == groups[i - 1].start)
            disagree("two block group items for logical " + std::to_string(groups[i].start));
    // A block group for each chunk, of its size and type.
    auto group = groups.begin();
    for (const auto &[logical, chunk] : fs.chunks().all()) {
        if (group == groups.end() || group->start != logical || group->length != chunk.length ||
            group->flags != chunk.type)
            disagree("the chunk at logical " + std::to_string(logical) + " has no block group of its size and type");
        ++group;
    }
    if (group != groups.end()) disagree("the block group at logical " + std::to_string(group->start) + " has no chunk");

    // The extent items of each block group add up to its used bytes.
    group = groups.begin();
    uint64_t sum = 0;
    auto settle = [&] {
        if (sum != group->used)
            disagree("the block group at logical " + std::to_string(group->start) + " says " +
                     std::to_string(group->used) + " bytes are used, its extent items add up to " +
                     std::to_string(sum));
        sum = 0;
        ++group;
    };
    for (const Extent &extent : extents) {
        while (group != groups.end() && group->start + group->length <= extent.start) settle();
        if (group == groups.end() || extent.start < group->start ||
            extent.length > group->start + group->length - extent.start)
            disagree("the extent at logical " + std::to_string(extent.start) + " (" + std::to_string(extent.length) +
                     " bytes) lies outside every block group");
        sum += extent.length;
    }
    while (group != groups.end()) settle();
}

// The extent item that holds [start, start + length) whole, or null.
const Extent *holding(const std::vector<Extent> &extents, uint64_t start, uint64_t length) {
    auto it = std::upper_bound(extents.begin(), extents.end(), start,
                               [](uint64_t at, const Extent &e) { return at < e.start; });
    if (it == extents.begin()) return nullptr;
    const Extent &extent = *std::prev(it);
    if (length > extent.length || start - extent.start > extent.length - length) return nullptr;
    return &extent;
}

// Second reading: what the trees and the files reach, with no free-space
// structure read. Every tree the root tree names is walked (the file trees
// of the top level, subvolumes and snapshots, the data relocation tree, the
// csum, uuid, quota and free space trees), and each block met, of these and
// of the trees the first reading walked, must be a tree block of the extent
// tree; each disk extent a file's EXTENT_DATA item names, regular or
// preallocated, compressed or not, must lie inside a data extent item. So
// nothing reached lies in what the first reading leaves unused.
void read_reached(Filesystem &fs, const std::vector<Extent> &extents) {
    for (const btrfs::RootItem &item : fs.roots()) {
        // Walked by the first reading; or a subvolume being deleted, whose
        // tree the cleaner has partly freed and whose files are gone.
        if (item.id == EXTENT_TREE || item.id == DEV_TREE || item.id == BLOCK_GROUP_TREE || item.refs == 0) continue;
        const bool files = btrfs::holds_files(item.id);
        fs.walk(item.id, item.root, [&](const Key &key, const unsigned char *p, size_t size) {
            if (!files || key.type != btrfs::EXTENT_DATA) return;
            const btrfs::ExtentData data = fs.extent_data(key, p, size);
            if (data.kind == btrfs::ExtentKind::inline_data || data.disk_bytenr == 0) return;
            const Extent *extent = holding(extents, data.disk_bytenr, data.disk_num_bytes);
            if (extent != nullptr && !extent->tree_block) return;
            std::string file;
            try {
                file = fs.path(item.id, key.objectid) + " (";
            } catch (const Refused &) {
                file = "(";
            }
            disagree("logical " + std::to_string(data.disk_bytenr) + " (physical byte " +
                     std::to_string(data.place.start) + ", " + std::to_string(data.disk_num_bytes) + " bytes) of " +
                     file + "inode " + std::to_string(key.objectid) + " of " + fs.tree_name(item.id) +
                     ", file offset " + std::to_string(key.offset) + ") lies in no data extent item");
        });
    }
    for (const auto &[bytenr, tree] : fs.blocks()) {
        const Extent *extent = holding(extents, bytenr, fs.nodesize());
        if (extent == nullptr || extent->start != bytenr || extent->length != fs.nodesize() || !extent->tree_block)
            disagree("tree block " + std::to_string(bytenr) + " of " + fs.tree_name(tree) + " has no extent item");
    }
}

// [start, start + length) of the device, unused unless it is kept anyway.
void add_unused(std::vector<Range> &unused, uint64_t start, uint64_t length) {
    if (length > 0) unused.push_back({static_cast<off_t>(start), static_cast<off_t>(length)});
}

// Cuts the first MiB and the superblock stripes out of sorted ranges, and
// joins ranges that touch.
std::vector<Range> without_reserved(const std::vector<Range> &ranges) {
    std::vector<Range> kept = {{0, RESERVED}};
    for (off_t copy : SUPER_COPIES) kept.push_back({copy, SUPER_STRIPE});
    std::vector<Range> result;
    for (const Range &range : ranges) {
        off_t start = range.start;
        const off_t end = range.start + range.length;
        for (const Range &keep : kept) {
            if (keep.start + keep.length <= start || keep.start >= end) continue;
            if (keep.start > start) result.push_back({start, keep.start - start});
            start = std::max(start, keep.start + keep.length);
        }
        if (start >= end) continue;
        if (!result.empty() && result.back().start + result.back().length > start)
            disagree("unused ranges overlap at physical byte " + std::to_string(start));
        if (!result.empty() && result.back().start + result.back().length == start)
            result.back().length = end - result.back().start;
        else
            result.push_back({start, end - start});
    }
    return result;
}

Usage read_usage(const Bytes &bytes) {
    Filesystem fs(bytes);
    const std::vector<DevExtent> dev_extents = read_dev_extents(fs);
    std::vector<Extent> extents;
    std::vector<BlockGroup> groups;
    read_extents(fs, extents, groups);
    read_reached(fs, extents);

    std::vector<Range> unused;
    uint64_t at = 0;
    for (const DevExtent &e : dev_extents) {
        add_unused(unused, at, e.physical - at);
        at = e.physical + e.length;
    }
    add_unused(unused, at, fs.device_bytes() - at);
    auto extent = extents.begin();
    for (const auto &entry : fs.chunks().all()) {
        const btrfs::Chunk &chunk = entry.second;
        uint64_t free_from = chunk.logical;
        // The logical range up to to, free in every copy of the chunk.
        auto gap = [&](uint64_t to) {
            for (int i = 0; i < chunk.copies; i++)
                add_unused(unused, chunk.stripes[i] + (free_from - chunk.logical), to - free_from);
        };
        for (; extent != extents.end() && extent->start < chunk.logical + chunk.length; ++extent) {
            gap(extent->start);
            free_from = extent->start + extent->length;
        }
        gap(chunk.logical + chunk.length);
    }
    std::sort(unused.begin(), unused.end(), [](const Range &a, const Range &b) { return a.start < b.start; });
    Usage usage;
    usage.unused = without_reserved(unused);
    return usage;
}

}  // namespace

Usage btrfs_usage(const Bytes &bytes) {
    try {
        return read_usage(bytes);
    } catch (const btrfs::NotUnderstood &kept) {
        Usage usage;
        usage.not_inspected = kept.what();
        return usage;
    }
}

}  // namespace img::fs
