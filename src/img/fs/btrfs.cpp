// The btrfs structures this reader relies on, as the kernel defines them
// (fs/btrfs/ctree.h for the superblock, the tree block header, struct
// btrfs_item and struct btrfs_key_ptr; include/uapi/linux/btrfs_tree.h for
// the items) and btrfs's documentation describes them ("On-disk format").
// Every field is little-endian; addresses in trees are logical, mapped to the
// device through the chunks.
//
// Superblock (struct btrfs_super_block), 4 KiB at 64 KiB, copies at 64 MiB
// and 256 GiB:
//   0x00 csum (crc32c of bytes 0x20..0xfff in its first 4 bytes)
//   0x20 fsid[16]       0x30 bytenr (its own place)   0x40 magic "_BHRfS_M"
//   0x48 generation     0x50 root (of the root tree)  0x58 chunk_root
//   0x60 log_root       0x88 num_devices
//   0x90 sectorsize u32 0x94 nodesize u32             0xa0 sys_chunk_array_size u32
//   0xa4 chunk_root_generation                        0xb4 compat_ro_flags
//   0xbc incompat_flags 0xc4 csum_type u16            0xc6 root_level u8
//   0xc7 chunk_root_level u8                          0xc9 dev_item (its devid first)
//   0x23b metadata_uuid[16] (what tree blocks carry with INCOMPAT_METADATA_UUID)
//   0x32b sys_chunk_array: (disk key, chunk item) pairs for the SYSTEM chunks,
//         enough to map the chunk tree.
// Tree block (struct btrfs_header, 101 bytes), nodesize bytes:
//   0x00 csum (crc32c of bytes 32..nodesize-1)  0x20 fsid  0x30 bytenr
//   0x50 generation  0x58 owner (tree id)  0x60 nritems u32  0x64 level u8
//   A leaf (level 0) has nritems struct btrfs_item after the header: a disk
//   key (objectid u64, type u8, offset u64), offset u32 and size u32 of its
//   data counted from the header's end (25 bytes). A node has nritems struct
//   btrfs_key_ptr: a disk key, blockptr u64, generation u64 (33 bytes).
// Items:
//   chunk tree (3): DEV_ITEM (1, 216, devid), struct btrfs_dev_item: devid,
//     total_bytes, bytes_used (u64 each) first. CHUNK_ITEM (256, 228,
//     logical), struct btrfs_chunk: length, owner, stripe_len, type (u64),
//     io_align, io_width, sector_size (u32), num_stripes u16, sub_stripes u16
//     (48 bytes), then num_stripes struct btrfs_stripe: devid, offset (the
//     physical byte), dev_uuid[16] (32 bytes).
//   root tree (1): ROOT_ITEM (tree id, 132, 0), struct btrfs_root_item:
//     generation at 160, bytenr at 176, level at 238.
//   device tree (4): DEV_EXTENT (devid, 204, physical), struct
//     btrfs_dev_extent: chunk_tree, chunk_objectid, chunk_offset, length.
//   extent tree (2): EXTENT_ITEM (logical, 168, length); METADATA_ITEM
//     (logical, 169, level), one tree block of nodesize bytes.
//     BLOCK_GROUP_ITEM (logical, 192, length), struct btrfs_block_group_item:
//     used, chunk_objectid, flags; in the block group tree (11) instead with
//     COMPAT_RO_BLOCK_GROUP_TREE.
//   Chunk and block group types: DATA 1, SYSTEM 2, METADATA 4, and a profile:
//     RAID0 8, RAID1 16, DUP 32, RAID10 64, RAID5 128, RAID6 256, RAID1C3
//     512, RAID1C4 1024, none for SINGLE.
//
// Two pairs of readings decide: the chunk tree's stripes and the device
// tree's extents must be the same physical ranges, and the extent items of
// each block group must add up to its used bytes. What lies outside every
// chunk, and what inside a chunk no extent item covers, is unused.
#include "btrfs.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace img::fs {

namespace {

constexpr off_t KIB = 1024, MIB = 1024 * KIB;
constexpr off_t SUPER_AT = 64 * KIB;
constexpr size_t SUPER_SIZE = 4096;
// The kernel allocates nothing in the 64 KiB stripe that holds a superblock
// copy, inside a chunk or not (exclude_super_stripes), nor in the first MiB,
// which it leaves to boot loaders.
constexpr off_t SUPER_COPIES[] = {SUPER_AT, 64 * MIB, 256 * 1024 * MIB};
constexpr off_t SUPER_STRIPE = 64 * KIB;
constexpr off_t RESERVED = MIB;

constexpr size_t HEADER = 101, ITEM = 25, KEY_PTR = 33, DISK_KEY = 17, CHUNK = 48, STRIPE = 32;
constexpr size_t SYS_CHUNK_ARRAY = 0x32b, SYS_CHUNK_ARRAY_MAX = 2048;
constexpr size_t DEV_ITEM_SIZE = 98, DEV_EXTENT_SIZE = 48, BLOCK_GROUP_SIZE = 24, ROOT_ITEM_SIZE = 239;
constexpr int MAX_LEVEL = 8;

constexpr uint64_t ROOT_TREE = 1, EXTENT_TREE = 2, CHUNK_TREE = 3, DEV_TREE = 4, BLOCK_GROUP_TREE = 11;
constexpr uint64_t DEV_ITEMS = 1, FIRST_CHUNK_TREE = 256;
constexpr uint8_t ROOT_ITEM = 132, EXTENT_ITEM = 168, METADATA_ITEM = 169, BLOCK_GROUP_ITEM = 192, DEV_EXTENT = 204,
                  DEV_ITEM = 216, CHUNK_ITEM = 228;

constexpr uint64_t DATA = 1, SYSTEM = 2, METADATA = 4, DUP = 32;
constexpr uint64_t KINDS = DATA | SYSTEM | METADATA;
constexpr struct {
    uint64_t bit;
    const char *name;
} RAID_PROFILES[] = {{8, "RAID0"},   {16, "RAID1"},    {64, "RAID10"},   {128, "RAID5"},
                     {256, "RAID6"}, {512, "RAID1C3"}, {1024, "RAID1C4"}};
constexpr uint64_t PROFILES = 0x7f8;

constexpr uint64_t INCOMPAT_METADATA_UUID = 1 << 10;
// Up to RAID1C34; zoned devices, extent tree v2 and what came after move
// things this reader looks for.
constexpr uint64_t INCOMPAT_UNDERSTOOD = (1 << 12) - 1;
constexpr uint64_t COMPAT_RO_BLOCK_GROUP_TREE = 1 << 3;
// Free space tree (and its valid bit), verity, block group tree.
constexpr uint64_t COMPAT_RO_UNDERSTOOD = 0xf;

uint32_t crc32c(const unsigned char *p, size_t count) { return ~fs::crc32c(~0u, p, count); }

// What this reader does not understand: the caller keeps the filesystem whole.
struct NotUnderstood {
    std::string why;
};

[[noreturn]] void refuse(const std::string &why) { throw Refused("btrfs: " + why); }
[[noreturn]] void disagree(const std::string &what) { throw Refused("btrfs: " + what + ": run its fsck first"); }

std::string hex(uint64_t value) {
    char text[24];
    snprintf(text, sizeof(text), "%#llx", static_cast<unsigned long long>(value));
    return text;
}

struct Key {
    uint64_t objectid = 0;
    uint8_t type = 0;
    uint64_t offset = 0;
    auto operator<=>(const Key &) const = default;
};

Key read_key(const unsigned char *p) { return {le64(p), p[8], le64(p + 9)}; }

struct Super {
    uint64_t generation = 0, root = 0, chunk_root = 0, chunk_root_generation = 0, compat_ro = 0, devid = 0;
    uint32_t sectorsize = 0, nodesize = 0;
    int root_level = 0, chunk_root_level = 0;
    unsigned char fsid[16] = {};  // as tree blocks carry it
    std::vector<unsigned char> sys_chunks;
};

Super read_super(const Bytes &bytes) {
    if (bytes.length() < SUPER_AT + static_cast<off_t>(SUPER_SIZE)) refuse("the region is too small for a superblock");
    unsigned char s[SUPER_SIZE];
    read_checked(bytes, SUPER_AT, s, sizeof(s), "btrfs: the superblock");
    if (memcmp(s + 0x40, "_BHRfS_M", 8) != 0) refuse("no superblock magic at 64 KiB");
    if (uint16_t type = le16(s + 0xc4); type != 0) {
        constexpr const char *NAMES[] = {"crc32c", "xxhash64", "sha256", "blake2b"};
        throw NotUnderstood{std::string("btrfs: checksums by ") +
                            (type < std::size(NAMES) ? NAMES[type] : "type " + std::to_string(type)) + " not verified"};
    }
    if (crc32c(s + 32, SUPER_SIZE - 32) != le32(s)) disagree("the superblock fails its checksum");
    if (le64(s + 0x30) != static_cast<uint64_t>(SUPER_AT))
        disagree("the superblock says it lies at byte " + std::to_string(le64(s + 0x30)));
    const uint64_t devices = le64(s + 0x88);
    if (devices == 0) disagree("the superblock counts no device");
    if (devices > 1) throw NotUnderstood{"btrfs: more than one device"};
    const uint64_t incompat = le64(s + 0xbc), compat_ro = le64(s + 0xb4);
    if (incompat & ~INCOMPAT_UNDERSTOOD)
        throw NotUnderstood{"btrfs: incompat features " + hex(incompat & ~INCOMPAT_UNDERSTOOD) + " not understood"};
    if (compat_ro & ~COMPAT_RO_UNDERSTOOD)
        throw NotUnderstood{"btrfs: compat_ro features " + hex(compat_ro & ~COMPAT_RO_UNDERSTOOD) + " not understood"};
    if (le64(s + 0x60) != 0) refuse("its log tree needs replaying: mount and unmount it");

    Super super;
    super.generation = le64(s + 0x48);
    super.root = le64(s + 0x50);
    super.chunk_root = le64(s + 0x58);
    super.chunk_root_generation = le64(s + 0xa4);
    super.compat_ro = compat_ro;
    super.devid = le64(s + 0xc9);
    super.sectorsize = le32(s + 0x90);
    super.nodesize = le32(s + 0x94);
    super.root_level = s[0xc6];
    super.chunk_root_level = s[0xc7];
    memcpy(super.fsid, s + (incompat & INCOMPAT_METADATA_UUID ? 0x23b : 0x20), sizeof(super.fsid));
    auto power_of_two = [](uint32_t n) { return n != 0 && (n & (n - 1)) == 0; };
    if (!power_of_two(super.sectorsize) || super.sectorsize < 4096 || super.sectorsize > 65536)
        disagree("a sector size of " + std::to_string(super.sectorsize) + " bytes");
    if (!power_of_two(super.nodesize) || super.nodesize < super.sectorsize || super.nodesize > 65536)
        disagree("a node size of " + std::to_string(super.nodesize) + " bytes");
    const uint32_t sys_size = le32(s + 0xa0);
    if (sys_size > SYS_CHUNK_ARRAY_MAX) disagree("a system chunk array of " + std::to_string(sys_size) + " bytes");
    super.sys_chunks.assign(s + SYS_CHUNK_ARRAY, s + SYS_CHUNK_ARRAY + sys_size);
    return super;
}

// A chunk of this one device: a logical range and where its copies lie.
struct Chunk {
    uint64_t logical = 0, length = 0, type = 0;
    uint64_t stripes[2] = {};
    int copies = 0;
    bool operator==(const Chunk &) const = default;
};

Chunk parse_chunk(const Super &super, const Key &key, const unsigned char *p, size_t size) {
    const std::string where = "the chunk at logical " + std::to_string(key.offset);
    if (key.objectid != FIRST_CHUNK_TREE || key.type != CHUNK_ITEM) disagree("a chunk item with a wrong key");
    if (size < CHUNK) disagree(where + " has an item of " + std::to_string(size) + " bytes");
    Chunk chunk;
    chunk.logical = key.offset;
    chunk.length = le64(p);
    chunk.type = le64(p + 24);
    const size_t stripes = le16(p + 44);
    if (stripes == 0 || size != CHUNK + STRIPE * stripes)
        disagree(where + " has " + std::to_string(stripes) + " stripes in an item of " + std::to_string(size) +
                 " bytes");
    for (const auto &profile : RAID_PROFILES)
        if (chunk.type & profile.bit)
            throw NotUnderstood{std::string("btrfs: profile ") + profile.name + " not understood"};
    if ((chunk.type & ~(KINDS | PROFILES)) != 0 || (chunk.type & KINDS) == 0 ||
        ((chunk.type & SYSTEM) && (chunk.type & (DATA | METADATA))))
        disagree(where + " has type " + hex(chunk.type));
    chunk.copies = chunk.type & DUP ? 2 : 1;
    if (stripes != static_cast<size_t>(chunk.copies))
        disagree(where + " has " + std::to_string(stripes) + " stripes for its profile");
    if (chunk.length == 0 || chunk.length % super.sectorsize != 0 || chunk.logical % super.sectorsize != 0 ||
        chunk.length > UINT64_MAX - chunk.logical)
        disagree(where + " has a length of " + std::to_string(chunk.length));
    for (size_t i = 0; i < stripes; i++) {
        const unsigned char *stripe = p + CHUNK + STRIPE * i;
        if (le64(stripe) != super.devid)
            disagree(where + " has a stripe on device " + std::to_string(le64(stripe)) + ", not on this one");
        chunk.stripes[i] = le64(stripe + 8);
        if (chunk.stripes[i] % super.sectorsize != 0 || chunk.length > UINT64_MAX - chunk.stripes[i])
            disagree(where + " has a stripe at physical byte " + std::to_string(chunk.stripes[i]));
    }
    return chunk;
}

// Chunks by their logical start.
class ChunkMap {
   public:
    void add(const Chunk &chunk) {
        auto next = chunks_.lower_bound(chunk.logical);
        if (next != chunks_.end() && next->first < chunk.logical + chunk.length)
            disagree("the chunks at logical " + std::to_string(chunk.logical) + " and " + std::to_string(next->first) +
                     " overlap");
        if (next != chunks_.begin()) {
            const Chunk &before = std::prev(next)->second;
            if (before.logical + before.length > chunk.logical)
                disagree("the chunks at logical " + std::to_string(before.logical) + " and " +
                         std::to_string(chunk.logical) + " overlap");
        }
        chunks_.emplace(chunk.logical, chunk);
    }
    // The chunk that holds [logical, logical + length) whole, or null.
    const Chunk *find(uint64_t logical, uint64_t length) const {
        auto it = chunks_.upper_bound(logical);
        if (it == chunks_.begin()) return nullptr;
        const Chunk &chunk = std::prev(it)->second;
        if (length > chunk.length || logical - chunk.logical > chunk.length - length) return nullptr;
        return &chunk;
    }
    const std::map<uint64_t, Chunk> &all() const { return chunks_; }

   private:
    std::map<uint64_t, Chunk> chunks_;
};

ChunkMap read_sys_chunks(const Super &super) {
    ChunkMap map;
    const std::vector<unsigned char> &array = super.sys_chunks;
    for (size_t at = 0; at < array.size();) {
        if (array.size() - at < DISK_KEY + CHUNK) disagree("the system chunk array ends inside a chunk");
        const Key key = read_key(&array[at]);
        const size_t stripes = le16(&array[at + DISK_KEY + 44]);
        const size_t size = CHUNK + STRIPE * stripes;
        if (array.size() - at - DISK_KEY < size) disagree("the system chunk array ends inside a chunk");
        const Chunk chunk = parse_chunk(super, key, &array[at + DISK_KEY], size);
        if (chunk.type != (SYSTEM | (chunk.type & PROFILES)))
            disagree("the system chunk array holds a chunk of type " + hex(chunk.type));
        map.add(chunk);
        at += DISK_KEY + size;
    }
    if (map.all().empty()) disagree("the system chunk array is empty");
    return map;
}

using Visit = std::function<void(const Key &, const unsigned char *, size_t)>;

// Walks trees, checking each block as the kernel does before it trusts one,
// and remembers every block it read.
class Trees {
   public:
    Trees(const Bytes &bytes, const Super &super) : bytes_(bytes), super_(super) {}

    // Calls visit for each item of the tree whose root is at bytenr, in key
    // order, every block mapped through map.
    void walk(const char *name, uint64_t owner, uint64_t bytenr, int level, uint64_t generation, const ChunkMap &map,
              const Visit &visit) {
        if (level >= MAX_LEVEL) disagree(std::string("the ") + name + " tree has level " + std::to_string(level));
        if (generation > super_.generation)
            disagree(std::string("the ") + name + " tree's root is of generation " + std::to_string(generation) +
                     ", after the superblock's");
        Tree tree{name, owner, map, visit};
        walk_block(tree, bytenr, level, generation, nullptr, nullptr);
    }

    // The logical address of every tree block read, and its tree's name.
    const std::map<uint64_t, const char *> &blocks() const { return blocks_; }

   private:
    struct Tree {
        const char *name;
        uint64_t owner;
        const ChunkMap &map;
        const Visit &visit;
    };

    void walk_block(const Tree &tree, uint64_t bytenr, int level, uint64_t generation, const Key *first,
                    const Key *limit) {
        const std::string where = "tree block " + std::to_string(bytenr) + " of the " + tree.name + " tree";
        const uint32_t nodesize = super_.nodesize;
        if (bytenr % super_.sectorsize != 0) disagree(where + " is not aligned to a sector");
        const Chunk *chunk = tree.map.find(bytenr, nodesize);
        if (chunk == nullptr) disagree(where + " lies in no chunk");
        if (!blocks_.emplace(bytenr, tree.name).second) disagree(where + " is reached twice: a loop");
        std::vector<unsigned char> block(nodesize);
        read_checked(bytes_, static_cast<off_t>(chunk->stripes[0] + (bytenr - chunk->logical)), block.data(), nodesize,
                     "btrfs: a tree block");
        const unsigned char *b = block.data();
        if (crc32c(b + 32, nodesize - 32) != le32(b)) disagree(where + " fails its checksum");
        if (memcmp(b + 0x20, super_.fsid, sizeof(super_.fsid)) != 0) disagree(where + " belongs to another filesystem");
        if (le64(b + 0x30) != bytenr) disagree(where + " says it lies at " + std::to_string(le64(b + 0x30)));
        if (le64(b + 0x50) != generation)
            disagree(where + " is of generation " + std::to_string(le64(b + 0x50)) + ", its parent expects " +
                     std::to_string(generation));
        if (le64(b + 0x58) != tree.owner) disagree(where + " belongs to tree " + std::to_string(le64(b + 0x58)));
        if (b[0x64] != level)
            disagree(where + " is of level " + std::to_string(b[0x64]) + ", its parent expects " +
                     std::to_string(level));
        const size_t items = le32(b + 0x60);
        const size_t entry = level == 0 ? ITEM : KEY_PTR;
        if (items > (nodesize - HEADER) / entry) disagree(where + " counts " + std::to_string(items) + " items");
        if (items == 0 && (level > 0 || first != nullptr)) disagree(where + " is empty");

        std::optional<Key> previous;
        for (size_t i = 0; i < items; i++) {
            const unsigned char *p = b + HEADER + entry * i;
            const Key key = read_key(p);
            if (i == 0 && first != nullptr && key != *first)
                disagree(where + " does not begin with the key its parent has for it");
            if ((previous && !(*previous < key)) || (limit != nullptr && !(key < *limit)))
                disagree(where + " has its keys out of order at item " + std::to_string(i));
            previous = key;
            if (level == 0) {
                const uint64_t offset = le32(p + DISK_KEY), size = le32(p + DISK_KEY + 4);
                if (offset < items * ITEM || size > nodesize - HEADER || offset > nodesize - HEADER - size)
                    disagree(where + " has item " + std::to_string(i) + " outside the block");
                tree.visit(key, b + HEADER + offset, size);
            }
        }
        if (level == 0) return;
        for (size_t i = 0; i < items; i++) {
            const unsigned char *p = b + HEADER + KEY_PTR * i;
            const Key key = read_key(p);
            std::optional<Key> next;
            if (i + 1 < items) next = read_key(p + KEY_PTR);
            const uint64_t child_generation = le64(p + DISK_KEY + 8);
            if (child_generation > super_.generation)
                disagree(where + " points to a block of generation " + std::to_string(child_generation) +
                         ", after the superblock's");
            walk_block(tree, le64(p + DISK_KEY), level - 1, child_generation, &key, next ? &*next : limit);
        }
    }

    const Bytes &bytes_;
    const Super &super_;
    std::map<uint64_t, const char *> blocks_;
};

struct Device {
    uint64_t total_bytes = 0, bytes_used = 0;
};

struct DevExtent {
    uint64_t physical = 0, length = 0, chunk = 0;
    bool operator==(const DevExtent &) const = default;
};

struct Extent {
    uint64_t start = 0, length = 0;
};

struct BlockGroup {
    uint64_t start = 0, length = 0, used = 0, flags = 0;
};

struct TreeRoot {
    uint64_t bytenr = 0, generation = 0;
    int level = 0;
};

// The chunk tree read through the SYSTEM chunks: every chunk, and this
// device's size and allocated bytes.
ChunkMap read_chunk_tree(Trees &trees, const Super &super, const ChunkMap &system, Device &device) {
    ChunkMap chunks;
    bool found = false;
    trees.walk("chunk", CHUNK_TREE, super.chunk_root, super.chunk_root_level, super.chunk_root_generation, system,
               [&](const Key &key, const unsigned char *p, size_t size) {
                   if (key.type == DEV_ITEM) {
                       if (key.objectid != DEV_ITEMS || size < DEV_ITEM_SIZE || le64(p) != key.offset)
                           disagree("a malformed device item in the chunk tree");
                       if (key.offset != super.devid)
                           disagree("the chunk tree has device " + std::to_string(key.offset) +
                                    " besides this one, device " + std::to_string(super.devid));
                       device = {le64(p + 8), le64(p + 16)};
                       found = true;
                   } else if (key.type == CHUNK_ITEM) {
                       chunks.add(parse_chunk(super, key, p, size));
                   }
               });
    if (!found) disagree("the chunk tree has no item for this device");
    // The superblock's copies of the SYSTEM chunks are the chunk tree's.
    for (const auto &[logical, chunk] : system.all()) {
        const Chunk *same = chunks.find(logical, chunk.length);
        if (same == nullptr || !(*same == chunk))
            disagree("the system chunk at logical " + std::to_string(logical) +
                     " differs between the superblock and the chunk tree");
    }
    for (const auto &[logical, chunk] : chunks.all())
        if ((chunk.type & SYSTEM) && system.find(logical, chunk.length) == nullptr)
            disagree("the system chunk at logical " + std::to_string(logical) + " is missing from the superblock");
    return chunks;
}

std::map<uint64_t, TreeRoot> read_root_tree(Trees &trees, const Super &super, const ChunkMap &chunks) {
    std::map<uint64_t, TreeRoot> roots;
    trees.walk("root", ROOT_TREE, super.root, super.root_level, super.generation, chunks,
               [&](const Key &key, const unsigned char *p, size_t size) {
                   if (key.type != ROOT_ITEM || key.offset != 0) return;
                   if (key.objectid != EXTENT_TREE && key.objectid != DEV_TREE && key.objectid != BLOCK_GROUP_TREE)
                       return;
                   if (size < ROOT_ITEM_SIZE) disagree("a root item of " + std::to_string(size) + " bytes");
                   roots[key.objectid] = {le64(p + 176), le64(p + 160), p[238]};
               });
    return roots;
}

const TreeRoot &root_of(const std::map<uint64_t, TreeRoot> &roots, uint64_t tree, const char *name) {
    auto it = roots.find(tree);
    if (it == roots.end()) disagree(std::string("the root tree has no ") + name + " tree");
    return it->second;
}

// First reading of the device: the chunk tree's stripes are the device
// tree's extents, one for one.
std::vector<DevExtent> read_dev_extents(Trees &trees, const Super &super, const ChunkMap &chunks, const TreeRoot &root,
                                        const Device &device) {
    std::vector<DevExtent> extents;
    trees.walk("device", DEV_TREE, root.bytenr, root.level, root.generation, chunks,
               [&](const Key &key, const unsigned char *p, size_t size) {
                   if (key.type != DEV_EXTENT) return;
                   if (key.objectid != super.devid)
                       disagree("the device tree has an extent on device " + std::to_string(key.objectid));
                   if (size < DEV_EXTENT_SIZE || le64(p) != CHUNK_TREE || le64(p + 8) != FIRST_CHUNK_TREE)
                       disagree("a malformed device extent at physical byte " + std::to_string(key.offset));
                   extents.push_back({key.offset, le64(p + 24), le64(p + 16)});
               });

    std::vector<DevExtent> stripes;
    for (const auto &[logical, chunk] : chunks.all())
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
        if (e.length > device.total_bytes || e.physical > device.total_bytes - e.length)
            disagree("the device extent at physical byte " + std::to_string(e.physical) + " ends past the device");
        end = e.physical + e.length;
        allocated += e.length;
    }
    if (allocated != device.bytes_used)
        disagree("the device item says " + std::to_string(device.bytes_used) +
                 " bytes are allocated, its extents add up to " + std::to_string(allocated));
    return extents;
}

// Second reading, inside the chunks: the extent items, and the block groups
// whose used bytes they must add up to.
void read_extents(Trees &trees, const Super &super, const ChunkMap &chunks, const std::map<uint64_t, TreeRoot> &roots,
                  std::vector<Extent> &extents, std::vector<BlockGroup> &groups) {
    auto block_group = [&](const Key &key, const unsigned char *p, size_t size) {
        if (size < BLOCK_GROUP_SIZE || le64(p + 8) != FIRST_CHUNK_TREE)
            disagree("a malformed block group item at logical " + std::to_string(key.objectid));
        groups.push_back({key.objectid, key.offset, le64(p), le64(p + 16)});
    };
    const TreeRoot &extent_root = root_of(roots, EXTENT_TREE, "extent");
    trees.walk("extent", EXTENT_TREE, extent_root.bytenr, extent_root.level, extent_root.generation, chunks,
               [&](const Key &key, const unsigned char *p, size_t size) {
                   if (key.type == BLOCK_GROUP_ITEM) return block_group(key, p, size);
                   if (key.type != EXTENT_ITEM && key.type != METADATA_ITEM) return;
                   if (key.type == METADATA_ITEM && key.offset >= MAX_LEVEL)
                       disagree("the tree block at logical " + std::to_string(key.objectid) + " has level " +
                                std::to_string(key.offset));
                   const Extent extent{key.objectid, key.type == EXTENT_ITEM ? key.offset : super.nodesize};
                   if (extent.length == 0 || extent.length % super.sectorsize != 0 ||
                       extent.start % super.sectorsize != 0 || extent.length > UINT64_MAX - extent.start)
                       disagree("the extent at logical " + std::to_string(extent.start) + " has a length of " +
                                std::to_string(extent.length));
                   if (!extents.empty() && extents.back().start + extents.back().length > extent.start)
                       disagree("extent items overlap at logical " + std::to_string(extent.start));
                   extents.push_back(extent);
               });
    if (super.compat_ro & COMPAT_RO_BLOCK_GROUP_TREE) {
        const TreeRoot &root = root_of(roots, BLOCK_GROUP_TREE, "block group");
        trees.walk("block group", BLOCK_GROUP_TREE, root.bytenr, root.level, root.generation, chunks,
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
    for (const auto &[logical, chunk] : chunks.all()) {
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
    const Super super = read_super(bytes);
    const ChunkMap system = read_sys_chunks(super);
    Trees trees(bytes, super);
    Device device;
    const ChunkMap chunks = read_chunk_tree(trees, super, system, device);
    if (device.total_bytes > static_cast<uint64_t>(bytes.length()))
        refuse("its device of " + std::to_string(device.total_bytes) + " bytes is larger than the region of " +
               std::to_string(bytes.length()));
    const std::map<uint64_t, TreeRoot> roots = read_root_tree(trees, super, chunks);
    const std::vector<DevExtent> dev_extents =
        read_dev_extents(trees, super, chunks, root_of(roots, DEV_TREE, "device"), device);
    std::vector<Extent> extents;
    std::vector<BlockGroup> groups;
    read_extents(trees, super, chunks, roots, extents, groups);

    // Every tree block read on the way is one the extent tree says is used.
    for (const auto &[bytenr, name] : trees.blocks()) {
        auto it = std::upper_bound(extents.begin(), extents.end(), bytenr,
                                   [](uint64_t at, const Extent &e) { return at < e.start; });
        if (it == extents.begin() || std::prev(it)->start != bytenr || std::prev(it)->length != super.nodesize)
            disagree("tree block " + std::to_string(bytenr) + " of the " + name + " tree has no extent item");
    }

    std::vector<Range> unused;
    uint64_t at = 0;
    for (const DevExtent &e : dev_extents) {
        add_unused(unused, at, e.physical - at);
        at = e.physical + e.length;
    }
    add_unused(unused, at, device.total_bytes - at);
    auto extent = extents.begin();
    for (const auto &entry : chunks.all()) {
        const Chunk &chunk = entry.second;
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
    } catch (const NotUnderstood &kept) {
        Usage usage;
        usage.not_inspected = kept.why;
        return usage;
    }
}

}  // namespace img::fs
