// The files of a btrfs filesystem on one device, read from its trees alone:
// the superblock, the chunk tree that maps logical addresses to the device,
// the root tree that names every other tree, and in each file tree the
// inodes, their EXTENT_DATA items and their directory entries. The free-space
// structures (block groups' used bytes, the free space tree) are never read
// here, so that sparsify can set what the files reach against them.
//
// On-disk metadata is hostile input: every block is checked as the kernel
// checks it before trusting it (checksum, fsid, its own address, the
// generation and level its parent expects, its owner, keys in order and
// within its parent's), every length bounded by the block or the region, and
// every failure a Refused naming the block.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "files.h"

namespace img::fs::btrfs {

// "btrfs: why", and "btrfs: what: run its fsck first" for damage.
[[noreturn]] void refuse(const std::string &why);
[[noreturn]] void disagree(const std::string &what);
std::string hex(uint64_t value);

// A filesystem this reader does not understand: several devices, a RAID
// profile, a checksum other than crc32c, a feature that moves what it reads.
// sparsify keeps such a region whole rather than refusing it.
struct NotUnderstood : Refused {
    using Refused::Refused;
};

struct Key {
    uint64_t objectid = 0;
    uint8_t type = 0;
    uint64_t offset = 0;
    auto operator<=>(const Key &) const = default;
};

constexpr uint64_t ROOT_TREE = 1, EXTENT_TREE = 2, CHUNK_TREE = 3, DEV_TREE = 4, FS_TREE = 5, CSUM_TREE = 7,
                   QUOTA_TREE = 8, UUID_TREE = 9, FREE_SPACE_TREE = 10, BLOCK_GROUP_TREE = 11, FIRST_SUBVOLUME = 256,
                   LAST_SUBVOLUME = UINT64_MAX - 256, RELOC_TREE = UINT64_MAX - 7, DATA_RELOC_TREE = UINT64_MAX - 8;
constexpr uint8_t INODE_ITEM = 1, INODE_REF = 12, INODE_EXTREF = 13, DIR_ITEM = 84, DIR_INDEX = 96, EXTENT_DATA = 108,
                  ROOT_ITEM = 132, ROOT_BACKREF = 144;

// A tree that holds files: the top level, a subvolume or snapshot, the data
// relocation tree, or a relocation tree (a balance's copy of one of them).
// Its blocks may be shared with another such tree: a snapshot's.
bool holds_files(uint64_t tree);

// A chunk of this one device: a logical range and where its copies lie.
struct Chunk {
    uint64_t logical = 0, length = 0, type = 0;
    uint64_t stripes[2] = {};
    int copies = 0;
    bool operator==(const Chunk &) const = default;
};

// Chunks by their logical start.
class ChunkMap {
   public:
    void add(const Chunk &chunk);
    // The chunk that holds [logical, logical + length) whole, or null.
    const Chunk *find(uint64_t logical, uint64_t length) const;
    const std::map<uint64_t, Chunk> &all() const { return chunks_; }

   private:
    std::map<uint64_t, Chunk> chunks_;
};

struct TreeRoot {
    uint64_t bytenr = 0, generation = 0;
    int level = 0;
};

// One ROOT_ITEM of the root tree.
struct RootItem {
    uint64_t id = 0, offset = 0;  // its key's objectid and offset
    TreeRoot root;
    uint64_t root_dirid = 0;
    uint32_t refs = 0;  // 0: a subvolume being deleted, its tree partly freed
};

struct Inode {
    FileType type = FileType::other;
    uint32_t mode = 0, uid = 0, gid = 0, nlink = 0;
    uint64_t size = 0, nbytes = 0, rdev = 0, flags = 0;
    int64_t atime = 0, ctime = 0, mtime = 0;  // seconds
    uint32_t atime_nsec = 0, ctime_nsec = 0, mtime_nsec = 0;
};

enum class ExtentKind { inline_data, regular, prealloc };

// One EXTENT_DATA item: length bytes of the file from offset. A regular
// extent with disk_bytenr 0 is a hole; bytes no item covers are holes too.
struct ExtentData {
    uint64_t offset = 0, length = 0;
    ExtentKind kind = ExtentKind::regular;
    uint8_t compression = 0;  // 0 none, 1 zlib, 2 LZO, 3 zstd
    // The disk extent (compressed bytes where compressed), the place in it
    // (in its decompressed bytes) where this item's bytes begin, and its
    // decompressed length.
    uint64_t disk_bytenr = 0, disk_num_bytes = 0, extent_offset = 0, ram_bytes = 0;
    Range place;               // the disk extent's bytes in the region; empty for inline data and holes
    std::string inline_bytes;  // inline data as stored (compressed where compressed)

    // As the shared words say it, where the item's bytes lie in the region
    // one for one (neither inline, nor a hole, nor compressed).
    std::optional<FileExtent> plain() const;
};

// A directory entry, with the tree its inode lives in: another subvolume's
// top directory where the entry is that subvolume.
struct Entry : DirectoryEntry {
    uint64_t tree = 0;
    bool subvolume = false;  // it names a ROOT_ITEM, not an INODE_ITEM
};

using Visit = std::function<void(const Key &, const unsigned char *, size_t)>;

class Filesystem {
   public:
    // Reads the superblock, the chunk tree and the root tree; throws
    // NotUnderstood or Refused.
    explicit Filesystem(const Bytes &bytes);

    uint32_t sectorsize() const { return sectorsize_; }
    uint32_t nodesize() const { return nodesize_; }
    uint64_t compat_ro() const { return compat_ro_; }
    uint64_t devid() const { return devid_; }
    uint64_t device_bytes() const { return device_bytes_; }
    uint64_t device_used() const { return device_used_; }
    const ChunkMap &chunks() const { return chunks_; }
    const std::vector<RootItem> &roots() const { return roots_; }
    // The live ROOT_ITEM of tree id, or null.
    const RootItem *root(uint64_t id) const;

    // Calls visit for each item of a whole tree, in key order, and remembers
    // every block it read. A block met again is a loop, unless both trees
    // hold files and it is a subtree they share, which is not walked again.
    void walk(uint64_t id, const TreeRoot &root, const Visit &visit);
    // Every tree block walked: its logical address, and the tree it was met in.
    const std::map<uint64_t, uint64_t> &blocks() const { return blocks_; }
    // "the fs tree", "the tree of subvolume 256 (/sub)".
    std::string tree_name(uint64_t id) const;

    // Calls visit for each item of tree whose key lies in [from, to],
    // reading only the blocks that can hold them.
    void search(uint64_t tree, const Key &from, const Key &to, const Visit &visit) const;

    // The subvolume mounted when none is named.
    uint64_t default_subvolume() const;
    Inode inode(uint64_t tree, uint64_t ino) const;
    std::vector<ExtentData> extents(uint64_t tree, uint64_t ino) const;
    std::vector<Entry> entries(uint64_t tree, uint64_t dir) const;
    std::string link_target(uint64_t tree, uint64_t ino) const;
    // The path from the top-level subvolume's root directory, by the first
    // name of each inode: "/sub/dir/file".
    std::string path(uint64_t tree, uint64_t ino) const;

    // An EXTENT_DATA item of a file tree, checked and placed in the region.
    ExtentData extent_data(const Key &key, const unsigned char *p, size_t size) const;

   private:
    struct Seen {
        size_t walk = 0;
        uint64_t tree = 0, generation = 0;
        int level = 0;
        Key first, last;
    };
    std::vector<unsigned char> read_block(uint64_t tree, uint64_t bytenr, int level, uint64_t generation,
                                          const Key *first, const Key *limit) const;
    std::optional<Key> walk_block(uint64_t tree, uint64_t bytenr, int level, uint64_t generation, const Key *first,
                                  const Key *limit, const Visit &visit);
    void search_block(uint64_t tree, uint64_t bytenr, int level, uint64_t generation, const Key *first,
                      const Key *limit, const Key &from, const Key &to, const Visit &visit, int depth) const;
    TreeRoot tree_root(uint64_t tree) const;

    const Bytes &bytes_;
    uint32_t sectorsize_ = 0, nodesize_ = 0;
    uint64_t generation_ = 0, compat_ro_ = 0, devid_ = 0, device_bytes_ = 0, device_used_ = 0;
    unsigned char fsid_[16] = {};
    TreeRoot root_tree_;
    ChunkMap chunks_;
    std::vector<RootItem> roots_;
    std::map<uint64_t, uint64_t> blocks_;
    std::map<uint64_t, Seen> seen_;
    size_t walks_ = 0;
    mutable bool naming_ = false;
};

}  // namespace img::fs::btrfs
