// The btrfs structures this reader relies on, as the kernel defines them
// (fs/btrfs/ctree.h for the superblock, the tree block header, struct
// btrfs_item and struct btrfs_key_ptr; include/uapi/linux/btrfs_tree.h for
// the items) and btrfs's documentation describes them ("On-disk format").
// Every field is little-endian; addresses in trees are logical, mapped to the
// device through the chunks.
//
// Superblock (struct btrfs_super_block), 4 KiB at 64 KiB:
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
//   root tree (1): ROOT_ITEM (tree id, 132, 0 or a snapshot's transid),
//     struct btrfs_root_item: generation at 160, root_dirid at 168, bytenr at
//     176, refs u32 at 216, level at 238. ROOT_BACKREF (subvolume, 144,
//     parent), struct btrfs_root_ref: dirid, sequence, name_len u16, name.
//     DIR_ITEM (6, 84, hash) named "default": the default subvolume.
//   file trees (5, 256 and up): INODE_ITEM (ino, 1, 0), struct
//     btrfs_inode_item (160 bytes): size at 16, nbytes at 24, nlink u32 at
//     40, uid, gid, mode (u32 each) at 44, rdev at 56, flags at 64, atime,
//     ctime, mtime (u64 seconds, u32 nanoseconds each) at 112, 124, 136.
//     INODE_REF (ino, 12, parent), packed struct btrfs_inode_ref: index,
//     name_len u16, name. INODE_EXTREF (ino, 13, hash), packed struct
//     btrfs_inode_extref: parent, index, name_len u16, name.
//     DIR_INDEX (dir, 96, index), struct btrfs_dir_item: location key (an
//     INODE_ITEM, or a ROOT_ITEM for a subvolume), transid, data_len u16,
//     name_len u16, type u8 (1 file, 2 directory, 7 symlink), name.
//     EXTENT_DATA (ino, 108, file offset), struct btrfs_file_extent_item:
//     generation, ram_bytes, compression u8, encryption u8, other_encoding
//     u16, type u8 (0 inline, 1 regular, 2 prealloc) (21 bytes); inline data
//     follows, or disk_bytenr, disk_num_bytes, offset, num_bytes.
#include "btrfs_files.h"

#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "decompress.h"

namespace img::fs::btrfs {

namespace {

constexpr off_t SUPER_AT = 64 * 1024;
constexpr size_t SUPER_SIZE = 4096;
constexpr size_t HEADER = 101, ITEM = 25, KEY_PTR = 33, DISK_KEY = 17, CHUNK = 48, STRIPE = 32;
constexpr size_t SYS_CHUNK_ARRAY = 0x32b, SYS_CHUNK_ARRAY_MAX = 2048;
constexpr size_t DEV_ITEM_SIZE = 98, ROOT_ITEM_SIZE = 239, INODE_ITEM_SIZE = 160, FILE_EXTENT_HEADER = 21,
                 FILE_EXTENT_SIZE = 53, DIR_ITEM_HEADER = 30, ROOT_REF_HEADER = 18;
constexpr int MAX_LEVEL = 8;
// Deeper than any path a kernel accepts (PATH_MAX is 4096 bytes).
constexpr int MAX_PATH_DEPTH = 2048;
constexpr size_t MAX_NAME = 255, MAX_LINK = 4095;
// What one compressed extent decompresses to at most, inline or not.
constexpr uint64_t MAX_INLINE = 128 * 1024;

constexpr uint64_t DEV_ITEMS = 1, FIRST_CHUNK_TREE = 256, ROOT_TREE_DIR = 6;
constexpr uint8_t DEV_ITEM = 216, CHUNK_ITEM = 228;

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
// Free space tree (and its valid bit), verity, block group tree.
constexpr uint64_t COMPAT_RO_UNDERSTOOD = 0xf;

uint32_t crc32c(const unsigned char *p, size_t count) { return ~fs::crc32c(~0u, p, count); }

Key read_key(const unsigned char *p) { return {le64(p), p[8], le64(p + 9)}; }

std::string key_text(const Key &key) {
    return "(" + std::to_string(key.objectid) + " " + std::to_string(key.type) + " " + std::to_string(key.offset) + ")";
}

Chunk parse_chunk(uint64_t devid, uint32_t sectorsize, const Key &key, const unsigned char *p, size_t size) {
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
            throw NotUnderstood(std::string("btrfs: profile ") + profile.name + " not understood");
    if ((chunk.type & ~(KINDS | PROFILES)) != 0 || (chunk.type & KINDS) == 0 ||
        ((chunk.type & SYSTEM) && (chunk.type & (DATA | METADATA))))
        disagree(where + " has type " + hex(chunk.type));
    chunk.copies = chunk.type & DUP ? 2 : 1;
    if (stripes != static_cast<size_t>(chunk.copies))
        disagree(where + " has " + std::to_string(stripes) + " stripes for its profile");
    if (chunk.length == 0 || chunk.length % sectorsize != 0 || chunk.logical % sectorsize != 0 ||
        chunk.length > UINT64_MAX - chunk.logical)
        disagree(where + " has a length of " + std::to_string(chunk.length));
    for (size_t i = 0; i < stripes; i++) {
        const unsigned char *stripe = p + CHUNK + STRIPE * i;
        if (le64(stripe) != devid)
            disagree(where + " has a stripe on device " + std::to_string(le64(stripe)) + ", not on this one");
        chunk.stripes[i] = le64(stripe + 8);
        if (chunk.stripes[i] % sectorsize != 0 || chunk.length > UINT64_MAX - chunk.stripes[i])
            disagree(where + " has a stripe at physical byte " + std::to_string(chunk.stripes[i]));
    }
    return chunk;
}

}  // namespace

void refuse(const std::string &why) { throw Refused("btrfs: " + why); }
void disagree(const std::string &what) { throw Refused("btrfs: " + what + ": run its fsck first"); }

std::string hex(uint64_t value) {
    char text[24];
    snprintf(text, sizeof(text), "%#llx", static_cast<unsigned long long>(value));
    return text;
}

bool holds_files(uint64_t tree) {
    return tree == FS_TREE || (tree >= FIRST_SUBVOLUME && tree <= LAST_SUBVOLUME) || tree == RELOC_TREE ||
           tree == DATA_RELOC_TREE;
}

void ChunkMap::add(const Chunk &chunk) {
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

const Chunk *ChunkMap::find(uint64_t logical, uint64_t length) const {
    auto it = chunks_.upper_bound(logical);
    if (it == chunks_.begin()) return nullptr;
    const Chunk &chunk = std::prev(it)->second;
    if (length > chunk.length || logical - chunk.logical > chunk.length - length) return nullptr;
    return &chunk;
}

std::optional<FileExtent> ExtentData::plain() const {
    if (kind == ExtentKind::inline_data || disk_bytenr == 0 || compression != 0) return std::nullopt;
    FileExtent extent;
    extent.offset = offset;
    extent.place = {place.start + static_cast<off_t>(extent_offset), static_cast<off_t>(length)};
    extent.unwritten = kind == ExtentKind::prealloc;
    return extent;
}

Filesystem::Filesystem(const Bytes &bytes) : bytes_(bytes) {
    if (bytes.length() < SUPER_AT + static_cast<off_t>(SUPER_SIZE)) refuse("the region is too small for a superblock");
    unsigned char s[SUPER_SIZE];
    read_checked(bytes, SUPER_AT, s, sizeof(s), "btrfs: the superblock");
    if (memcmp(s + 0x40, "_BHRfS_M", 8) != 0) refuse("no superblock magic at 64 KiB");
    if (uint16_t type = le16(s + 0xc4); type != 0) {
        constexpr const char *NAMES[] = {"crc32c", "xxhash64", "sha256", "blake2b"};
        throw NotUnderstood(std::string("btrfs: checksums by ") +
                            (type < std::size(NAMES) ? NAMES[type] : "type " + std::to_string(type)) + " not verified");
    }
    if (crc32c(s + 32, SUPER_SIZE - 32) != le32(s)) disagree("the superblock fails its checksum");
    if (le64(s + 0x30) != static_cast<uint64_t>(SUPER_AT))
        disagree("the superblock says it lies at byte " + std::to_string(le64(s + 0x30)));
    const uint64_t devices = le64(s + 0x88);
    if (devices == 0) disagree("the superblock counts no device");
    if (devices > 1) throw NotUnderstood("btrfs: more than one device");
    const uint64_t incompat = le64(s + 0xbc);
    compat_ro_ = le64(s + 0xb4);
    if (incompat & ~INCOMPAT_UNDERSTOOD)
        throw NotUnderstood("btrfs: incompat features " + hex(incompat & ~INCOMPAT_UNDERSTOOD) + " not understood");
    if (compat_ro_ & ~COMPAT_RO_UNDERSTOOD)
        throw NotUnderstood("btrfs: compat_ro features " + hex(compat_ro_ & ~COMPAT_RO_UNDERSTOOD) + " not understood");
    // The log tree is the one tree this reader never reads: it holds what
    // the last mount wrote after its last commit, which only a replay puts
    // where the other trees say.
    if (le64(s + 0x60) != 0) refuse("its log tree needs replaying: mount and unmount it");

    generation_ = le64(s + 0x48);
    devid_ = le64(s + 0xc9);
    sectorsize_ = le32(s + 0x90);
    nodesize_ = le32(s + 0x94);
    memcpy(fsid_, s + (incompat & INCOMPAT_METADATA_UUID ? 0x23b : 0x20), sizeof(fsid_));
    auto power_of_two = [](uint32_t n) { return n != 0 && (n & (n - 1)) == 0; };
    if (!power_of_two(sectorsize_) || sectorsize_ < 4096 || sectorsize_ > 65536)
        disagree("a sector size of " + std::to_string(sectorsize_) + " bytes");
    if (!power_of_two(nodesize_) || nodesize_ < sectorsize_ || nodesize_ > 65536)
        disagree("a node size of " + std::to_string(nodesize_) + " bytes");
    const uint32_t sys_size = le32(s + 0xa0);
    if (sys_size > SYS_CHUNK_ARRAY_MAX) disagree("a system chunk array of " + std::to_string(sys_size) + " bytes");

    // The SYSTEM chunks the superblock carries map the chunk tree.
    const unsigned char *array = s + SYS_CHUNK_ARRAY;
    for (size_t at = 0; at < sys_size;) {
        if (sys_size - at < DISK_KEY + CHUNK) disagree("the system chunk array ends inside a chunk");
        const Key key = read_key(array + at);
        const size_t size = CHUNK + STRIPE * le16(array + at + DISK_KEY + 44);
        if (sys_size - at - DISK_KEY < size) disagree("the system chunk array ends inside a chunk");
        const Chunk chunk = parse_chunk(devid_, sectorsize_, key, array + at + DISK_KEY, size);
        if (chunk.type != (SYSTEM | (chunk.type & PROFILES)))
            disagree("the system chunk array holds a chunk of type " + hex(chunk.type));
        chunks_.add(chunk);
        at += DISK_KEY + size;
    }
    if (chunks_.all().empty()) disagree("the system chunk array is empty");

    ChunkMap all;
    bool found = false;
    walk(CHUNK_TREE, {le64(s + 0x58), le64(s + 0xa4), s[0xc7]},
         [&](const Key &key, const unsigned char *p, size_t size) {
             if (key.type == DEV_ITEM) {
                 if (key.objectid != DEV_ITEMS || size < DEV_ITEM_SIZE || le64(p) != key.offset)
                     disagree("a malformed device item in the chunk tree");
                 if (key.offset != devid_)
                     disagree("the chunk tree has device " + std::to_string(key.offset) + " besides this one, device " +
                              std::to_string(devid_));
                 device_bytes_ = le64(p + 8);
                 device_used_ = le64(p + 16);
                 found = true;
             } else if (key.type == CHUNK_ITEM) {
                 all.add(parse_chunk(devid_, sectorsize_, key, p, size));
             }
         });
    if (!found) disagree("the chunk tree has no item for this device");
    // The superblock's copies of the SYSTEM chunks are the chunk tree's.
    for (const auto &[logical, chunk] : chunks_.all()) {
        const Chunk *same = all.find(logical, chunk.length);
        if (same == nullptr || !(*same == chunk))
            disagree("the system chunk at logical " + std::to_string(logical) +
                     " differs between the superblock and the chunk tree");
    }
    for (const auto &[logical, chunk] : all.all())
        if ((chunk.type & SYSTEM) && chunks_.find(logical, chunk.length) == nullptr)
            disagree("the system chunk at logical " + std::to_string(logical) + " is missing from the superblock");
    chunks_ = std::move(all);
    if (device_bytes_ > static_cast<uint64_t>(bytes.length()))
        refuse("its device of " + std::to_string(device_bytes_) + " bytes is larger than the region of " +
               std::to_string(bytes.length()));

    root_tree_ = {le64(s + 0x50), generation_, s[0xc6]};
    walk(ROOT_TREE, root_tree_, [&](const Key &key, const unsigned char *p, size_t size) {
        if (key.type != ROOT_ITEM) return;
        if (size < ROOT_ITEM_SIZE) disagree("a root item of " + std::to_string(size) + " bytes");
        roots_.push_back(
            {key.objectid, key.offset, {le64(p + 176), le64(p + 160), p[238]}, le64(p + 168), le32(p + 216)});
    });
}

const RootItem *Filesystem::root(uint64_t id) const {
    // A relocation tree's key offset is the tree it copies; every other
    // tree has one ROOT_ITEM.
    for (const RootItem &item : roots_)
        if (item.id == id && item.refs > 0) return &item;
    return nullptr;
}

TreeRoot Filesystem::tree_root(uint64_t tree) const {
    if (tree == ROOT_TREE) return root_tree_;
    const RootItem *item = root(tree);
    if (item == nullptr) refuse("no tree " + std::to_string(tree));
    return item->root;
}

std::string Filesystem::tree_name(uint64_t id) const {
    switch (id) {
        case ROOT_TREE:
            return "the root tree";
        case EXTENT_TREE:
            return "the extent tree";
        case CHUNK_TREE:
            return "the chunk tree";
        case DEV_TREE:
            return "the device tree";
        case FS_TREE:
            return "the fs tree";
        case CSUM_TREE:
            return "the csum tree";
        case QUOTA_TREE:
            return "the quota tree";
        case UUID_TREE:
            return "the uuid tree";
        case FREE_SPACE_TREE:
            return "the free space tree";
        case BLOCK_GROUP_TREE:
            return "the block group tree";
        case RELOC_TREE:
            return "a relocation tree";
        case DATA_RELOC_TREE:
            return "the data relocation tree";
    }
    if (!holds_files(id)) return "tree " + std::to_string(id);
    std::string name = "the tree of subvolume " + std::to_string(id);
    // Its path, unless that lookup is what failed.
    if (naming_) return name;
    naming_ = true;
    try {
        name += " (" + path(id, root(id) ? root(id)->root_dirid : FIRST_SUBVOLUME) + ")";
    } catch (const Refused &) {
    }
    naming_ = false;
    return name;
}

std::vector<unsigned char> Filesystem::read_block(uint64_t tree, uint64_t bytenr, int level, uint64_t generation,
                                                  const Key *first, const Key *limit) const {
    // Named only when refused: a subvolume's name is looked up in the trees.
    auto where = [&] { return "tree block " + std::to_string(bytenr) + " of " + tree_name(tree); };
    if (bytenr % sectorsize_ != 0) disagree(where() + " is not aligned to a sector");
    const Chunk *chunk = chunks_.find(bytenr, nodesize_);
    if (chunk == nullptr) disagree(where() + " lies in no chunk");
    std::vector<unsigned char> block(nodesize_);
    read_checked(bytes_, static_cast<off_t>(chunk->stripes[0] + (bytenr - chunk->logical)), block.data(), nodesize_,
                 "btrfs: a tree block");
    const unsigned char *b = block.data();
    if (crc32c(b + 32, nodesize_ - 32) != le32(b)) disagree(where() + " fails its checksum");
    if (memcmp(b + 0x20, fsid_, sizeof(fsid_)) != 0) disagree(where() + " belongs to another filesystem");
    if (le64(b + 0x30) != bytenr) disagree(where() + " says it lies at " + std::to_string(le64(b + 0x30)));
    if (le64(b + 0x50) != generation)
        disagree(where() + " is of generation " + std::to_string(le64(b + 0x50)) + ", its parent expects " +
                 std::to_string(generation));
    // A snapshot shares the blocks of the tree it was taken of, which keep
    // that tree as their owner.
    const uint64_t owner = le64(b + 0x58);
    if (owner != tree && !(holds_files(tree) && holds_files(owner)))
        disagree(where() + " belongs to tree " + std::to_string(owner));
    if (b[0x64] != level)
        disagree(where() + " is of level " + std::to_string(b[0x64]) + ", its parent expects " + std::to_string(level));
    const size_t items = le32(b + 0x60);
    const size_t entry = level == 0 ? ITEM : KEY_PTR;
    if (items > (nodesize_ - HEADER) / entry) disagree(where() + " counts " + std::to_string(items) + " items");
    if (items == 0 && (level > 0 || first != nullptr)) disagree(where() + " is empty");
    std::optional<Key> previous;
    for (size_t i = 0; i < items; i++) {
        const unsigned char *p = b + HEADER + entry * i;
        const Key key = read_key(p);
        if (i == 0 && first != nullptr && key != *first)
            disagree(where() + " does not begin with the key its parent has for it");
        if ((previous && !(*previous < key)) || (limit != nullptr && !(key < *limit)))
            disagree(where() + " has its keys out of order at item " + std::to_string(i));
        previous = key;
        if (level == 0) {
            const uint64_t offset = le32(p + DISK_KEY), size = le32(p + DISK_KEY + 4);
            if (offset < items * ITEM || size > nodesize_ - HEADER || offset > nodesize_ - HEADER - size)
                disagree(where() + " has item " + std::to_string(i) + " outside the block");
        } else if (le64(p + DISK_KEY + 8) > generation_) {
            disagree(where() + " points to a block of generation " + std::to_string(le64(p + DISK_KEY + 8)) +
                     ", after the superblock's");
        }
    }
    return block;
}

void Filesystem::walk(uint64_t id, const TreeRoot &root, const Visit &visit) {
    if (root.level >= MAX_LEVEL) disagree(tree_name(id) + " has level " + std::to_string(root.level));
    if (root.generation > generation_)
        disagree(tree_name(id) + "'s root is of generation " + std::to_string(root.generation) +
                 ", after the superblock's");
    walks_++;
    walk_block(id, root.bytenr, root.level, root.generation, nullptr, nullptr, visit);
}

std::optional<Key> Filesystem::walk_block(uint64_t tree, uint64_t bytenr, int level, uint64_t generation,
                                          const Key *first, const Key *limit, const Visit &visit) {
    if (auto seen = seen_.find(bytenr); seen != seen_.end()) {
        const Seen &was = seen->second;
        // Shared with a tree walked before: the same block, so the same
        // items, if its parent here expects of it what its parent there did.
        if (was.walk == walks_ || !holds_files(tree) || !holds_files(was.tree))
            disagree("tree block " + std::to_string(bytenr) + " of " + tree_name(tree) + " is reached twice: a loop");
        if (was.level != level || was.generation != generation || (first != nullptr && was.first != *first) ||
            (limit != nullptr && !(was.last < *limit)))
            disagree("tree block " + std::to_string(bytenr) + " is shared by " + tree_name(was.tree) + " and " +
                     tree_name(tree) + ", which expect different things of it");
        return was.last;
    }
    blocks_.emplace(bytenr, tree);
    seen_[bytenr] = {walks_, tree, generation, level, {}, {}};
    const std::vector<unsigned char> block = read_block(tree, bytenr, level, generation, first, limit);
    const unsigned char *b = block.data();
    const size_t items = le32(b + 0x60);
    std::optional<Key> last;
    if (level == 0) {
        for (size_t i = 0; i < items; i++) {
            const unsigned char *p = b + HEADER + ITEM * i;
            visit(read_key(p), b + HEADER + le32(p + DISK_KEY), le32(p + DISK_KEY + 4));
            last = read_key(p);
        }
    } else {
        for (size_t i = 0; i < items; i++) {
            const unsigned char *p = b + HEADER + KEY_PTR * i;
            const Key key = read_key(p);
            std::optional<Key> next;
            if (i + 1 < items) next = read_key(p + KEY_PTR);
            last = walk_block(tree, le64(p + DISK_KEY), level - 1, le64(p + DISK_KEY + 8), &key, next ? &*next : limit,
                              visit);
        }
    }
    if (items > 0) {
        Seen &now = seen_[bytenr];
        now.first = read_key(b + HEADER);
        now.last = *last;
    } else {
        // Only a root is empty; nothing shares it with a parent's expectations.
        seen_[bytenr].last = {};
    }
    return last;
}

void Filesystem::search(uint64_t tree, const Key &from, const Key &to, const Visit &visit) const {
    const TreeRoot root = tree_root(tree);
    if (root.level >= MAX_LEVEL) disagree(tree_name(tree) + " has level " + std::to_string(root.level));
    search_block(tree, root.bytenr, root.level, root.generation, nullptr, nullptr, from, to, visit, 0);
}

void Filesystem::search_block(uint64_t tree, uint64_t bytenr, int level, uint64_t generation, const Key *first,
                              const Key *limit, const Key &from, const Key &to, const Visit &visit, int depth) const {
    // Each step down is a level lower, which read_block checks.
    if (depth > MAX_LEVEL) disagree(tree_name(tree) + " is deeper than its root's level");
    const std::vector<unsigned char> block = read_block(tree, bytenr, level, generation, first, limit);
    const unsigned char *b = block.data();
    const size_t items = le32(b + 0x60);
    for (size_t i = 0; i < items; i++) {
        const unsigned char *p = b + HEADER + (level == 0 ? ITEM : KEY_PTR) * i;
        const Key key = read_key(p);
        if (key > to) break;
        if (level == 0) {
            if (key >= from) visit(key, b + HEADER + le32(p + DISK_KEY), le32(p + DISK_KEY + 4));
            continue;
        }
        std::optional<Key> next;
        if (i + 1 < items) next = read_key(p + KEY_PTR);
        if (next && *next <= from) continue;
        search_block(tree, le64(p + DISK_KEY), level - 1, le64(p + DISK_KEY + 8), &key, next ? &*next : limit, from, to,
                     visit, depth + 1);
    }
}

uint64_t Filesystem::default_subvolume() const {
    uint64_t found = FS_TREE;
    search(ROOT_TREE, {ROOT_TREE_DIR, DIR_ITEM, 0}, {ROOT_TREE_DIR, DIR_ITEM, UINT64_MAX},
           [&](const Key &, const unsigned char *p, size_t size) {
               // Several names may share a hash: one DIR_ITEM after another.
               for (size_t at = 0; size - at >= DIR_ITEM_HEADER;) {
                   const size_t name = le16(p + at + 27), data = le16(p + at + 25);
                   if (name + data > size - at - DIR_ITEM_HEADER)
                       disagree("a malformed directory item in the root tree");
                   if (name == 7 && memcmp(p + at + DIR_ITEM_HEADER, "default", 7) == 0) found = le64(p + at);
                   at += DIR_ITEM_HEADER + name + data;
               }
           });
    return found;
}

Inode Filesystem::inode(uint64_t tree, uint64_t ino) const {
    std::optional<Inode> found;
    search(tree, {ino, INODE_ITEM, 0}, {ino, INODE_ITEM, 0}, [&](const Key &, const unsigned char *p, size_t size) {
        if (size < INODE_ITEM_SIZE)
            disagree("inode " + std::to_string(ino) + " of " + tree_name(tree) + " has an item of " +
                     std::to_string(size) + " bytes");
        Inode inode;
        inode.size = le64(p + 16);
        inode.nbytes = le64(p + 24);
        inode.nlink = le32(p + 40);
        inode.uid = le32(p + 44);
        inode.gid = le32(p + 48);
        inode.mode = le32(p + 52);
        inode.rdev = le64(p + 56);
        inode.flags = le64(p + 64);
        inode.atime = static_cast<int64_t>(le64(p + 112));
        inode.atime_nsec = le32(p + 120);
        inode.ctime = static_cast<int64_t>(le64(p + 124));
        inode.ctime_nsec = le32(p + 132);
        inode.mtime = static_cast<int64_t>(le64(p + 136));
        inode.mtime_nsec = le32(p + 144);
        inode.type = type_of_mode(inode.mode);
        found = inode;
    });
    if (!found) disagree("inode " + std::to_string(ino) + " of " + tree_name(tree) + " has no inode item");
    return *found;
}

ExtentData Filesystem::extent_data(const Key &key, const unsigned char *p, size_t size) const {
    const std::string where =
        "the extent of inode " + std::to_string(key.objectid) + " at file offset " + std::to_string(key.offset);
    if (size < FILE_EXTENT_HEADER) disagree(where + " has an item of " + std::to_string(size) + " bytes");
    ExtentData data;
    data.offset = key.offset;
    data.ram_bytes = le64(p + 8);
    data.compression = p[16];
    if (data.compression > 3) disagree(where + " has compression " + std::to_string(data.compression));
    if (p[17] != 0 || le16(p + 18) != 0) disagree(where + " is encrypted or encoded");
    if (p[20] == 0) {
        data.kind = ExtentKind::inline_data;
        data.inline_bytes.assign(reinterpret_cast<const char *>(p + FILE_EXTENT_HEADER), size - FILE_EXTENT_HEADER);
        if (data.compression == 0 && data.ram_bytes != data.inline_bytes.size())
            disagree(where + " holds " + std::to_string(data.inline_bytes.size()) + " bytes inline, not " +
                     std::to_string(data.ram_bytes));
        if (data.ram_bytes > MAX_INLINE) disagree(where + " has " + std::to_string(data.ram_bytes) + " bytes inline");
        data.length = data.ram_bytes;
        return data;
    }
    if (p[20] > 2) disagree(where + " has type " + std::to_string(p[20]));
    if (size < FILE_EXTENT_SIZE) disagree(where + " has an item of " + std::to_string(size) + " bytes");
    data.kind = p[20] == 1 ? ExtentKind::regular : ExtentKind::prealloc;
    data.disk_bytenr = le64(p + 21);
    data.disk_num_bytes = le64(p + 29);
    data.extent_offset = le64(p + 37);
    data.length = le64(p + 45);
    if (data.length == 0 || data.length % sectorsize_ != 0 || data.length > UINT64_MAX - data.offset)
        disagree(where + " is " + std::to_string(data.length) + " bytes long");
    if (data.disk_bytenr == 0) return data;  // a hole
    if (data.kind == ExtentKind::prealloc && data.compression != 0) disagree(where + " is preallocated and compressed");
    const uint64_t decoded = data.compression ? data.ram_bytes : data.disk_num_bytes;
    if (data.extent_offset > decoded || data.length > decoded - data.extent_offset)
        disagree(where + " takes " + std::to_string(data.length) + " bytes from " + std::to_string(data.extent_offset) +
                 " of an extent of " + std::to_string(decoded));
    const Chunk *chunk = chunks_.find(data.disk_bytenr, data.disk_num_bytes);
    if (data.disk_num_bytes == 0 || data.disk_bytenr % sectorsize_ != 0 || data.disk_num_bytes % sectorsize_ != 0 ||
        chunk == nullptr || !(chunk->type & DATA))
        disagree(where + " lies at logical " + std::to_string(data.disk_bytenr) + " (" +
                 std::to_string(data.disk_num_bytes) + " bytes), in no data chunk");
    const uint64_t physical = chunk->stripes[0] + (data.disk_bytenr - chunk->logical);
    if (physical > static_cast<uint64_t>(bytes_.length()) ||
        data.disk_num_bytes > static_cast<uint64_t>(bytes_.length()) - physical)
        disagree(where + " lies past the region");
    data.place = {static_cast<off_t>(physical), static_cast<off_t>(data.disk_num_bytes)};
    return data;
}

std::vector<ExtentData> Filesystem::extents(uint64_t tree, uint64_t ino) const {
    std::vector<ExtentData> extents;
    search(tree, {ino, EXTENT_DATA, 0}, {ino, EXTENT_DATA, UINT64_MAX},
           [&](const Key &key, const unsigned char *p, size_t size) {
               ExtentData data = extent_data(key, p, size);
               if (!extents.empty() && extents.back().offset + extents.back().length > data.offset)
                   disagree("the extents of inode " + std::to_string(ino) + " of " + tree_name(tree) +
                            " overlap at file offset " + std::to_string(data.offset));
               extents.push_back(std::move(data));
           });
    return extents;
}

std::vector<Entry> Filesystem::entries(uint64_t tree, uint64_t dir) const {
    std::vector<Entry> entries;
    search(tree, {dir, DIR_INDEX, 0}, {dir, DIR_INDEX, UINT64_MAX},
           [&](const Key &key, const unsigned char *p, size_t size) {
               const size_t name = size >= DIR_ITEM_HEADER ? le16(p + 27) : 0;
               if (size < DIR_ITEM_HEADER || name == 0 || name > MAX_NAME || le16(p + 25) != 0 ||
                   name != size - DIR_ITEM_HEADER)
                   disagree("entry " + std::to_string(key.offset) + " of directory " + std::to_string(dir) + " of " +
                            tree_name(tree) + " is malformed");
               Entry entry;
               entry.name.assign(reinterpret_cast<const char *>(p + DIR_ITEM_HEADER), name);
               entry.type = type_of_entry(p[29]);
               const Key location = read_key(p);
               if (location.type == ROOT_ITEM) {
                   // Another subvolume: its top directory, in its own tree.
                   entry.tree = location.objectid;
                   entry.subvolume = true;
                   const RootItem *root = this->root(location.objectid);
                   entry.inode = root ? root->root_dirid : FIRST_SUBVOLUME;
               } else if (location.type == INODE_ITEM) {
                   entry.tree = tree;
                   entry.inode = location.objectid;
               } else {
                   disagree("entry " + entry.name + " of directory " + std::to_string(dir) + " of " + tree_name(tree) +
                            " names key " + key_text(location));
               }
               entries.push_back(std::move(entry));
           });
    return entries;
}

std::string Filesystem::link_target(uint64_t tree, uint64_t ino) const {
    const std::vector<ExtentData> extents = this->extents(tree, ino);
    if (extents.size() != 1 || extents[0].kind != ExtentKind::inline_data || extents[0].compression != 0 ||
        extents[0].offset != 0 || extents[0].inline_bytes.empty() || extents[0].inline_bytes.size() > MAX_LINK)
        disagree("symlink " + std::to_string(ino) + " of " + tree_name(tree) + " has no inline target");
    return extents[0].inline_bytes;
}

std::string Filesystem::path(uint64_t tree, uint64_t ino) const {
    std::string path;
    for (int depth = 0;; depth++) {
        if (depth > MAX_PATH_DEPTH) disagree("inode " + std::to_string(ino) + " lies deeper than any path");
        const RootItem *root = this->root(tree);
        const uint64_t top = root ? root->root_dirid : FIRST_SUBVOLUME;
        if (ino == top) {
            if (tree == FS_TREE) return path.empty() ? "/" : path;
            // A subvolume's top directory: its name in its parent.
            std::optional<std::pair<uint64_t, uint64_t>> parent;
            std::string name;
            search(ROOT_TREE, {tree, ROOT_BACKREF, 0}, {tree, ROOT_BACKREF, UINT64_MAX},
                   [&](const Key &key, const unsigned char *p, size_t size) {
                       if (parent) return;
                       if (size < ROOT_REF_HEADER || le16(p + 16) > size - ROOT_REF_HEADER)
                           disagree("a malformed root back reference of subvolume " + std::to_string(tree));
                       parent = {key.offset, le64(p)};
                       name.assign(reinterpret_cast<const char *>(p + ROOT_REF_HEADER), le16(p + 16));
                   });
            if (!parent) return "<subvolume " + std::to_string(tree) + ">" + path;
            path = "/" + name + path;
            tree = parent->first;
            ino = parent->second;
            continue;
        }
        std::optional<uint64_t> parent;
        std::string name;
        search(tree, {ino, INODE_REF, 0}, {ino, INODE_EXTREF, UINT64_MAX},
               [&](const Key &key, const unsigned char *p, size_t size) {
                   if (parent) return;
                   const size_t header = key.type == INODE_REF ? 10 : 18;
                   if (size < header || le16(p + header - 2) > size - header)
                       disagree("a malformed name of inode " + std::to_string(ino) + " of " + tree_name(tree));
                   parent = key.type == INODE_REF ? key.offset : le64(p);
                   name.assign(reinterpret_cast<const char *>(p + header), le16(p + header - 2));
               });
        if (!parent || *parent == ino) return "<inode " + std::to_string(ino) + ">" + path;
        path = "/" + name + path;
        ino = *parent;
    }
}

}  // namespace img::fs::btrfs

// -- the tree that quorletfs-img ls, cat and copy-out read -----------------------

namespace img::fs {

namespace {

using btrfs::ExtentData;
using btrfs::ExtentKind;

// What the kernel compresses at a time: no compressed extent is larger,
// before or after.
constexpr uint64_t MAX_COMPRESSED = 128 * 1024;
// The empty directory the kernel shows where a snapshot holds a subvolume
// that was not part of it (its inode number 2 there). Here each is told
// apart, by the tree it lies in and the subvolume its entry names, in inode
// numbers no tree reaches: a walk must meet each once.
constexpr uint64_t EMPTY_SUBVOLUME_DIR = uint64_t{1} << 63;
bool empty_subvolume_dir(FileId file) { return (file.inode & EMPTY_SUBVOLUME_DIR) != 0; }
constexpr uint32_t EMPTY_DIR_MODE = 040755;

class BtrfsTree : public FileTree {
   public:
    explicit BtrfsTree(const Bytes &bytes) : bytes_(bytes), fs_(bytes) {}

    FileId root() const override {
        const uint64_t tree = fs_.default_subvolume();
        const btrfs::RootItem *item = fs_.root(tree);
        if (item == nullptr) btrfs::disagree("the default subvolume " + std::to_string(tree) + " has no root item");
        return {tree, item->root_dirid};
    }

    FileStat stat(FileId file) const override {
        FileStat out;
        if (empty_subvolume_dir(file)) {
            out.mode = EMPTY_DIR_MODE;
            out.links = 1;
            return out;
        }
        const btrfs::Inode inode = fs_.inode(file.tree, file.inode);
        out.mode = inode.mode;
        out.uid = inode.uid;
        out.gid = inode.gid;
        out.links = inode.nlink;
        out.size = inode.size;
        // The kernel keeps its own dev_t: 12 bits of major above 20 of minor.
        if (inode.type == FileType::other) out.rdev = makedev(inode.rdev >> 20, inode.rdev & 0xfffff);
        out.mtime = inode.mtime;
        out.mtime_nsec = inode.mtime_nsec;
        return out;
    }

    std::vector<NamedFile> list(FileId directory) const override {
        std::vector<NamedFile> out;
        if (empty_subvolume_dir(directory)) return out;
        for (const btrfs::Entry &entry : fs_.entries(directory.tree, directory.inode)) {
            FileId id{entry.tree, entry.inode};
            // Another subvolume is its top directory only where the root
            // tree names it as this directory's: elsewhere (a snapshot
            // taken of the directory that held it, or an entry that names
            // a subvolume above this one) the kernel shows an empty
            // directory, and so never a cycle.
            if (entry.subvolume && !names_subvolume(directory, entry))
                id = {directory.tree, EMPTY_SUBVOLUME_DIR | entry.tree};
            out.push_back({entry.name, id});
        }
        return out;
    }

    std::string link_target(FileId link) const override {
        if (empty_subvolume_dir(link)) btrfs::refuse("an empty subvolume directory is no symlink");
        return fs_.link_target(link.tree, link.inode);
    }

    void read(FileId file, const std::function<void(const char *, size_t)> &out) const override {
        if (empty_subvolume_dir(file)) btrfs::refuse("an empty subvolume directory is no regular file");
        const btrfs::Inode inode = fs_.inode(file.tree, file.inode);
        auto where = [&] { return "btrfs: " + fs_.path(file.tree, file.inode); };
        if (inode.type != FileType::regular) throw Refused(where() + ": not a regular file");
        if (inode.size > static_cast<uint64_t>(INT64_MAX))
            throw Refused(where() + ": a size of " + std::to_string(inode.size) + " bytes, more than a file can hold");
        std::vector<char> buffer(FILE_PIECE);
        uint64_t at = 0;
        auto zeros = [&](uint64_t to) {
            std::fill(buffer.begin(), buffer.end(), 0);
            for (; at < to; at += std::min<uint64_t>(FILE_PIECE, to - at))
                out(buffer.data(), static_cast<size_t>(std::min<uint64_t>(FILE_PIECE, to - at)));
        };
        for (const ExtentData &extent : fs_.extents(file.tree, file.inode)) {
            if (extent.offset >= inode.size) break;
            zeros(extent.offset);
            // The last extent runs to its sector's end, past the file's.
            const uint64_t length = std::min(extent.length, inode.size - extent.offset);
            if (extent.kind == ExtentKind::prealloc ||
                (extent.kind == ExtentKind::regular && extent.disk_bytenr == 0)) {
                zeros(extent.offset + length);
            } else if (extent.kind == ExtentKind::inline_data || extent.compression != 0) {
                const std::string bytes = decoded(extent, where);
                // A stream that ends early leaves zeros, as the kernel does.
                const uint64_t from = extent.kind == ExtentKind::inline_data ? 0 : extent.extent_offset;
                const uint64_t have = bytes.size() > from ? std::min<uint64_t>(bytes.size() - from, length) : 0;
                if (have > 0) out(bytes.data() + from, static_cast<size_t>(have));
                at += have;
                zeros(extent.offset + length);
            } else {
                const off_t start = extent.place.start + static_cast<off_t>(extent.extent_offset);
                for (uint64_t done = 0; done < length;) {
                    const auto count = static_cast<size_t>(std::min<uint64_t>(FILE_PIECE, length - done));
                    read_checked(bytes_, start + static_cast<off_t>(done), buffer.data(), count,
                                 "btrfs: a file's extent");
                    out(buffer.data(), count);
                    done += count;
                }
                at += length;
            }
        }
        zeros(inode.size);
    }

   private:
    // Whether the root tree has entry's subvolume as one in directory, by
    // its back reference: (subvolume, ROOT_BACKREF, parent tree) holding
    // the directory and the name.
    bool names_subvolume(FileId directory, const btrfs::Entry &entry) const {
        bool found = false;
        const btrfs::Key key{entry.tree, btrfs::ROOT_BACKREF, directory.tree};
        fs_.search(btrfs::ROOT_TREE, key, key, [&](const btrfs::Key &, const unsigned char *p, size_t size) {
            constexpr size_t HEADER = 18;
            if (size < HEADER || le16(p + 16) != size - HEADER)
                btrfs::disagree("a malformed root back reference of subvolume " + std::to_string(entry.tree));
            found = le64(p) == directory.inode &&
                    std::string(reinterpret_cast<const char *>(p + HEADER), size - HEADER) == entry.name;
        });
        return found;
    }

    // The bytes of a compressed or inline extent, as many as it says it
    // decompresses to at most.
    std::string decoded(const ExtentData &extent, const std::function<std::string()> &where) const {
        const std::string what = where() + ": the extent at file offset " + std::to_string(extent.offset);
        if (extent.kind == ExtentKind::inline_data) {
            if (extent.compression == 0) return extent.inline_bytes;
            // The kernel compresses the whole sector that holds the file's
            // bytes, and keeps the first ram_bytes of it.
            return decompress(static_cast<Compression>(extent.compression),
                              reinterpret_cast<const unsigned char *>(extent.inline_bytes.data()),
                              extent.inline_bytes.size(), std::max<uint64_t>(extent.ram_bytes, fs_.sectorsize()),
                              fs_.sectorsize(), what);
        }
        if (extent.ram_bytes > MAX_COMPRESSED || extent.disk_num_bytes > MAX_COMPRESSED)
            throw Refused(what + ": a compressed extent of " + std::to_string(extent.disk_num_bytes) + " bytes for " +
                          std::to_string(extent.ram_bytes) + ", more than the kernel compresses at a time");
        std::vector<unsigned char> disk(extent.disk_num_bytes);
        read_checked(bytes_, extent.place.start, disk.data(), disk.size(), "btrfs: a compressed extent");
        return decompress(static_cast<Compression>(extent.compression), disk.data(), disk.size(), extent.ram_bytes,
                          fs_.sectorsize(), what);
    }

    const Bytes &bytes_;
    btrfs::Filesystem fs_;
};

}  // namespace

std::unique_ptr<FileTree> btrfs_tree(const Bytes &bytes) { return std::make_unique<BtrfsTree>(bytes); }

}  // namespace img::fs
