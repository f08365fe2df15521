// The XFS structures this reader relies on, as defined in the kernel's
// fs/xfs/libxfs/xfs_format.h, xfs_da_format.h and xfs_log_format.h and
// described in "XFS Algorithms & Data Structures" (xfs-documentation). All
// fields are big-endian; a v5 CRC is crc32c over the structure with its own
// field taken as zero, stored inverted and little-endian. xfs.cpp lists the
// superblock, the AGF and the short-form b-tree block; what else is read:
//
// The superblock also gives: 56 rootino u64   104 inodesize u16
//   106 inopblock u16   122 inodelog u8   123 inopblog u8   192 dirblklog u8
//   200 features2 u32 (v4: 0x200 ftype)   208 features_compat
//   212 features_ro_compat (bit 0 finobt, bit 2 reflink)
//   216 features_incompat (bit 0 ftype, bit 1 sparse inodes)
// An inode number is AG << (agblklog + inopblog) | block << inopblog | slot.
//
// The AGI (struct xfs_agi), in sector 2 of its AG:
//   0 magicnum "XAGI"   4 versionnum (1)   8 seqno   12 length   20 root
//   24 level   296 uuid[16] (v5)   312 crc (v5, over one sector)
//   328 free_root   332 free_level (the free-inode b-tree, with finobt)
// The AGF gives the refcount tree (reflink): 88 refcount_root 92 refcount_level.
//
// The inode b-tree ("IAB3", v4 "IABT") and the free-inode b-tree ("FIB3")
// hold records (struct xfs_inobt_rec, 16 bytes) of a chunk of 64 inodes:
//   0 startino u32 (in the AG)   4 freecount u32, or with sparse inodes
//   4 holemask u16 (a bit per 4 inodes that are not there), 6 count u8,
//   7 freecount u8   8 free u64 (a bit per inode, 1: free; holes too)
// keyed by startino. The free-inode tree holds the records that have a
// free inode, the same bytes. The refcount tree ("R3FC") holds (startblock
// u32, its top bit set for a copy-on-write staging extent, blockcount u32,
// refcount u32), keyed by startblock.
//
// An inode (struct xfs_dinode), inodesize bytes, in its chunk:
//   0 magic "IN" u16   2 mode u16   4 version u8 (1, 2; v5: 3)   5 format u8
//   6 onlink u16 (version 1)   8 uid   12 gid   16 nlink   24 big_nextents
//   u64 (NREXT64)   40 mtime (sec s32, nsec u32; BIGTIME: ns u64 from 1901)
//   56 size u64   64 nblocks u64 (both forks and their b-trees' blocks)
//   76 nextents u32 (NREXT64: the attribute fork's)   80 anextents u16
//   82 forkoff u8 (the attribute fork's offset in the fork area, in 8
//   bytes; 0: none)   83 aformat u8   90 flags u16 (0x1 realtime)
//   v5: 100 crc   120 flags2 u64 (0x8 bigtime, 0x10 nrext64)   152 ino u64
//   160 uuid[16]; the fork area follows at 176 (v5) or 100.
// A fork is local (1: its bytes in the inode), extents (2: packed records)
// or a b-tree (3). An extent record is 128 bits: the top one for unwritten,
// then 54 of offset in the file, 52 of filesystem block, 21 of count. A
// b-tree fork's root in the inode (struct xfs_bmdr_block) is 0 level u16
//   2 numrecs u16, then keys (startoff u64) and after room for the most keys
// the fork takes, pointers (u64 filesystem blocks) to long-form blocks:
//   0 magic ("BMA3", v4 "BMAP")   4 level u16   6 numrecs u16   8 leftsib
//   16 rightsib u64; v5 24 blkno (its sector)   40 uuid[16]   56 owner u64
//   (the inode)   64 crc: 72 bytes in all, v4 24; then records, or keys
//   and pointers as above.
//
// A short-form directory (struct xfs_dir2_sf_hdr): 0 count u8   1 i8count
//   u8 (inode numbers are 8 bytes when non-zero, else 4)   2 parent; then
//   entries of namelen u8, offset u16, name, ftype u8 (with ftype), inode.
// Other directories are blocks of blocksize << dirblklog at offsets below
// 32 GiB of their data fork (leaf and free blocks lie above): a block
// directory ("XDB3", v4 "XD2B", ending in its leaf and a tail of count u32,
// stale u32) or data blocks ("XDD3", v4 "XD2D"). v5 headers: 4 crc
//   8 blkno u64   24 uuid[16]   40 owner u64, and the best-free table, 64
// bytes in all; v4 16. Entries: an unused one is 0xffff u16, length u16;
// a used one is inode u64, namelen u8, name, ftype u8 (with ftype), padded
// to 8 bytes with its own offset u16 last.
// A symlink's target is local, or in blocks of its data fork, on v5 each
// beginning with a header ("XSLM", 4 offset u32, 8 bytes u32, 12 crc, 16
// uuid[16], 32 owner u64, 40 blkno u64: 56 bytes in all).
#include "xfs_files.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_set>
#include <utility>

namespace img::fs {

namespace {

constexpr uint32_t SB_MAGIC = 0x58465342;   // "XFSB"
constexpr uint32_t AGI_MAGIC = 0x58414749;  // "XAGI"
constexpr uint32_t AGF_MAGIC = 0x58414746;  // "XAGF"
constexpr uint32_t INOBT_MAGIC_V5 = 0x49414233, INOBT_MAGIC_V4 = 0x49414254;
constexpr uint32_t FINOBT_MAGIC_V5 = 0x46494233, FINOBT_MAGIC_V4 = 0x46494254;
constexpr uint32_t REFCOUNT_MAGIC = 0x52334643;
constexpr uint32_t BMAP_MAGIC_V5 = 0x424d4133, BMAP_MAGIC_V4 = 0x424d4150;
constexpr uint32_t DIR_BLOCK_MAGIC_V5 = 0x58444233, DIR_BLOCK_MAGIC_V4 = 0x58443242;
constexpr uint32_t DIR_DATA_MAGIC_V5 = 0x58444433, DIR_DATA_MAGIC_V4 = 0x58443244;
constexpr uint32_t SYMLINK_MAGIC = 0x58534c4d;
constexpr uint16_t INODE_MAGIC = 0x494e;

constexpr uint32_t RO_COMPAT_FINOBT = 1u << 0, RO_COMPAT_REFLINK = 1u << 2;
constexpr uint32_t INCOMPAT_FTYPE = 1u << 0, INCOMPAT_SPINODES = 1u << 1, INCOMPAT_META_UUID = 1u << 2;
constexpr uint16_t VERSION_DIRV2 = 0x2000, VERSION_MOREBITS = 0x8000;
constexpr uint32_t FEATURES2_FTYPE = 0x200;

constexpr uint8_t FORMAT_DEVICE = 0, FORMAT_LOCAL = 1, FORMAT_EXTENTS = 2, FORMAT_BTREE = 3;
constexpr uint16_t FLAG_REALTIME = 0x1;
constexpr uint64_t FLAG2_BIGTIME = 0x8, FLAG2_NREXT64 = 0x10;
constexpr uint32_t REFCOUNT_COW = 1u << 31;

constexpr size_t SECTOR = 512;
constexpr size_t SB_CRC = 224, AGI_CRC = 312, BLOCK_CRC = 52, LONG_BLOCK_CRC = 64, INODE_CRC = 100, DIR_CRC = 4,
                 SYMLINK_CRC = 12;
constexpr size_t BLOCK_HEADER_V5 = 56, BLOCK_HEADER_V4 = 16, LONG_HEADER_V5 = 72, LONG_HEADER_V4 = 24;
constexpr size_t CORE_V3 = 176, CORE_V2 = 100;
constexpr size_t DIR_HEADER_V5 = 64, DIR_HEADER_V4 = 16, SYMLINK_HEADER = 56;
constexpr uint32_t INODES_PER_CHUNK = 64, INODES_PER_HOLE_BIT = 4;
constexpr uint64_t DIR_LEAF_OFFSET = uint64_t{1} << 35;
constexpr uint64_t SYMLINK_MAX = 1024;
// Deeper than any b-tree of a 2^63-byte filesystem needs.
constexpr uint32_t MAX_LEVELS = 16;
// Directories nested deeper than this are taken for a loop (and bound the
// length of a path).
constexpr size_t MAX_DEPTH = 8192;

const char *const FSCK = ": run its fsck first";

[[noreturn]] void refuse(const std::string &why) { throw Refused("xfs: " + why + FSCK); }

bool crc_holds(const unsigned char *p, size_t size, size_t crc_at) {
    static constexpr unsigned char ZERO[4] = {};
    uint32_t crc = crc32c(~0u, p, crc_at);
    crc = crc32c(crc, ZERO, sizeof(ZERO));
    crc = crc32c(crc, p + crc_at + 4, size - crc_at - 4);
    return ~crc == le32(p + crc_at);
}

bool power_of_two(uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

std::string inode_name(uint64_t number) { return "inode " + std::to_string(number); }

// One record of the inode b-tree: which of 64 inodes from start are in use.
struct Chunk {
    uint32_t start = 0;  // in the AG
    uint16_t holes = 0;  // a bit per 4 inodes not there
    uint64_t free = 0;   // a bit per inode, holes included
    bool in_use(uint32_t slot) const { return !(free >> slot & 1); }
};

// A data or attribute fork's mapping, as its extent records give it.
struct Mapping {
    uint64_t offset = 0, block = 0, count = 0;  // in filesystem blocks
    bool unwritten = false;
};

struct Fork {
    const unsigned char *bytes = nullptr;
    size_t size = 0;
    uint8_t format = FORMAT_EXTENTS;
    uint64_t extents = 0;
};

}  // namespace

struct XfsFiles::State {
    const Bytes &bytes;
    uint32_t blocksize = 0, sectsize = 0, agblocks = 0, agcount = 0, inodesize = 0;
    uint64_t dblocks = 0, rblocks = 0, rootino = 0;
    unsigned agblklog = 0, inopblog = 0, dirblklog = 0;
    bool v5 = false, ftype = false, finobt = false, reflink = false, sparse = false;
    unsigned char meta_uuid[16] = {};
    // The inode b-trees' records of each AG, read once.
    mutable std::vector<std::vector<Chunk>> chunks;
    mutable bool chunks_read = false;

    explicit State(const Bytes &b) : bytes(b) {}

    uint32_t ag_length(uint32_t ag) const {
        return ag + 1 < agcount ? agblocks : static_cast<uint32_t>(dblocks - uint64_t{ag} * agblocks);
    }
    off_t offset(uint32_t ag, uint64_t block) const {
        return static_cast<off_t>((uint64_t{ag} * agblocks + block) * blocksize);
    }
    uint32_t first_block() const { return (4 * sectsize + blocksize - 1) / blocksize; }

    std::vector<unsigned char> read(off_t at, size_t count, const char *what) const {
        std::vector<unsigned char> p(count);
        read_checked(bytes, at, p.data(), p.size(), what);
        return p;
    }

    // A filesystem block (AG << agblklog | block) of count blocks, checked
    // to lie in its AG; returns the AG and the block in it.
    std::pair<uint32_t, uint32_t> place(uint64_t fsblock, uint64_t count, const std::string &who) const {
        const uint64_t ag = fsblock >> agblklog, block = fsblock & ((uint64_t{1} << agblklog) - 1);
        if (ag >= agcount || count == 0 || block + count > ag_length(static_cast<uint32_t>(ag)))
            refuse(who + " maps " + std::to_string(count) + " blocks at block " + std::to_string(fsblock) +
                   ", outside its allocation group");
        return {static_cast<uint32_t>(ag), static_cast<uint32_t>(block)};
    }

    void read_super();
    std::vector<unsigned char> read_inode(uint64_t number) const;
    XfsInode attributes(const unsigned char *p, uint64_t number) const;
    Fork fork(const unsigned char *p, uint64_t number, bool attr) const;
    std::vector<Mapping> map(const Fork &f, uint64_t number, bool realtime, const char *which,
                             std::vector<uint64_t> *tree_blocks) const;
    void visit_bmbt(uint64_t fsblock, uint32_t level, uint64_t number, const char *which, bool realtime,
                    std::unordered_set<uint64_t> &seen, std::vector<Mapping> &out, uint64_t most) const;
    void add_records(const unsigned char *r, size_t count, uint64_t number, const char *which, bool realtime,
                     std::vector<Mapping> &out, uint64_t most) const;
    std::vector<DirectoryEntry> entries(uint64_t directory) const;
    void data_block_entries(const std::vector<unsigned char> &block, uint64_t directory, uint64_t first_fsblock,
                            bool first, std::vector<DirectoryEntry> &out) const;
    FileType type_of(uint8_t ftype, uint64_t number) const;

    void read_chunks() const;
    void walk_short(uint32_t ag, uint32_t root, uint32_t levels, uint32_t magic, size_t record, size_t key,
                    const char *name, std::unordered_set<uint32_t> &seen, const std::function<void(uint32_t)> &block,
                    const std::function<void(const unsigned char *)> &take) const;
    void visit_short(uint32_t ag, uint32_t block, uint32_t level, uint32_t magic, size_t record, size_t key,
                     const char *name, std::unordered_set<uint32_t> &seen,
                     const std::function<void(uint32_t)> &on_block,
                     const std::function<void(const unsigned char *)> &take) const;
    std::vector<Chunk> ag_chunks(uint32_t ag, const std::function<void(const XfsReach &)> *take) const;
    void walk_directories(const std::function<bool(const std::string &, const DirectoryEntry &)> &each) const;
};

void XfsFiles::State::read_super() {
    unsigned char first[SECTOR];
    read_checked(bytes, 0, first, sizeof(first), "xfs: the superblock");
    if (be32(first) != SB_MAGIC) throw Refused("xfs: no superblock magic");
    sectsize = be16(first + 102);
    if (!power_of_two(sectsize) || sectsize < 512 || sectsize > 32768)
        throw Refused("xfs: its superblock gives a sector size of " + std::to_string(sectsize) + " bytes");
    const std::vector<unsigned char> sb = read(0, sectsize, "xfs: the superblock");
    const unsigned char *p = sb.data();
    const uint16_t version = be16(p + 100);
    if ((version & 0xf) != 4 && (version & 0xf) != 5)
        throw Refused("xfs: superblock version " + std::to_string(version & 0xf));
    v5 = (version & 0xf) == 5;
    if (v5 && !crc_holds(p, sectsize, SB_CRC)) refuse("its superblock's CRC does not match");
    if (!v5 && !(version & VERSION_DIRV2)) throw Refused("xfs: version 1 directories are not read");
    blocksize = be32(p + 4);
    if (!power_of_two(blocksize) || blocksize < 512 || blocksize > 65536 || blocksize < sectsize)
        throw Refused("xfs: its superblock gives a block size of " + std::to_string(blocksize) + " bytes");
    dblocks = be64(p + 8);
    rblocks = be64(p + 16);
    rootino = be64(p + 56);
    agblocks = be32(p + 84);
    agcount = be32(p + 88);
    agblklog = p[124];
    if (agblocks < 64 || agblklog >= 32 || agblklog != static_cast<unsigned>(std::bit_width(agblocks - 1)) ||
        agcount < 1 || dblocks <= uint64_t{agcount - 1} * agblocks || dblocks > uint64_t{agcount} * agblocks ||
        dblocks > static_cast<uint64_t>(bytes.length()) / blocksize)
        throw Refused("xfs: its superblock's geometry does not fit the region");
    inodesize = be16(p + 104);
    inopblog = p[123];
    // The two logarithms are bounded before they are shifted by.
    if (!power_of_two(inodesize) || inodesize < 256 || inodesize > 2048 || inodesize > blocksize || p[122] >= 16 ||
        inopblog >= 16 || 1u << p[122] != inodesize || be16(p + 106) != blocksize / inodesize ||
        1u << inopblog != blocksize / inodesize)
        throw Refused("xfs: its superblock gives inodes of " + std::to_string(inodesize) + " bytes");
    dirblklog = p[192];
    if (dirblklog > 16 || (uint64_t{blocksize} << dirblklog) > 65536)
        throw Refused("xfs: its superblock gives directory blocks of 2^" + std::to_string(dirblklog) + " blocks");
    memcpy(meta_uuid, p + 32, 16);
    if (v5) {
        const uint32_t ro_compat = be32(p + 212), incompat = be32(p + 216);
        ftype = incompat & INCOMPAT_FTYPE;
        sparse = incompat & INCOMPAT_SPINODES;
        finobt = ro_compat & RO_COMPAT_FINOBT;
        reflink = ro_compat & RO_COMPAT_REFLINK;
        if (incompat & INCOMPAT_META_UUID) memcpy(meta_uuid, p + 248, 16);
    } else {
        ftype = (version & VERSION_MOREBITS) && (be32(p + 200) & FEATURES2_FTYPE);
    }
    chunks.resize(agcount);
}

std::vector<unsigned char> XfsFiles::State::read_inode(uint64_t number) const {
    const unsigned shift = agblklog + inopblog;
    const uint64_t ag = number >> shift, agino = number & ((uint64_t{1} << shift) - 1);
    const uint64_t block = agino >> inopblog;
    if (ag >= agcount || block < first_block() || block >= ag_length(static_cast<uint32_t>(ag)))
        refuse(inode_name(number) + " lies outside the filesystem");
    return read(
        offset(static_cast<uint32_t>(ag), block) + static_cast<off_t>((agino & ((1u << inopblog) - 1)) * inodesize),
        inodesize, "xfs: an inode");
}

// The inode's own checks, then its attributes.
XfsInode XfsFiles::State::attributes(const unsigned char *p, uint64_t number) const {
    const uint8_t version = p[4];
    if (be16(p) != INODE_MAGIC || (v5 ? version != 3 : version != 1 && version != 2))
        refuse(inode_name(number) + " has no inode magic or another version");
    if (v5 && (!crc_holds(p, inodesize, INODE_CRC) || be64(p + 152) != number || memcmp(p + 160, meta_uuid, 16) != 0))
        refuse(inode_name(number) + " has a CRC that does not match or names another place as its own");
    XfsInode inode;
    inode.number = number;
    inode.mode = be16(p + 2);
    inode.type = type_of_mode(inode.mode);
    inode.uid = be32(p + 8);
    inode.gid = be32(p + 12);
    inode.links = version == 1 ? be16(p + 6) : be32(p + 16);
    inode.size = be64(p + 56);
    inode.blocks = be64(p + 64);
    if (version == 3 && (be64(p + 120) & FLAG2_BIGTIME)) {
        const uint64_t ns = be64(p + 40);
        inode.mtime_seconds = static_cast<int64_t>(ns / 1000000000) - (int64_t{1} << 31);
        inode.mtime_nanoseconds = static_cast<uint32_t>(ns % 1000000000);
    } else {
        inode.mtime_seconds = static_cast<int32_t>(be32(p + 40));
        inode.mtime_nanoseconds = be32(p + 44);
    }
    inode.realtime = be16(p + 90) & FLAG_REALTIME;
    return inode;
}

Fork XfsFiles::State::fork(const unsigned char *p, uint64_t number, bool attr) const {
    const size_t core = p[4] == 3 ? CORE_V3 : CORE_V2, area = inodesize - core;
    const size_t forkoff = size_t{p[82]} * 8;
    const bool nrext64 = p[4] == 3 && (be64(p + 120) & FLAG2_NREXT64);
    if (forkoff >= area) refuse(inode_name(number) + " puts its attribute fork past its end");
    Fork f;
    if (!attr) {
        f.bytes = p + core;
        f.size = forkoff ? forkoff : area;
        f.format = p[5];
        f.extents = nrext64 ? be64(p + 24) : be32(p + 76);
        return f;
    }
    f.extents = nrext64 ? be32(p + 76) : be16(p + 80);
    if (forkoff == 0) {
        if (f.extents != 0) refuse(inode_name(number) + " counts attribute extents but has no attribute fork");
        f.size = 0;
        return f;
    }
    f.bytes = p + core + forkoff;
    f.size = area - forkoff;
    f.format = p[83];
    return f;
}

void XfsFiles::State::add_records(const unsigned char *r, size_t count, uint64_t number, const char *which,
                                  bool realtime, std::vector<Mapping> &out, uint64_t most) const {
    const std::string who = inode_name(number) + "'s " + which;
    for (size_t i = 0; i < count; ++i, r += 16) {
        if (out.size() >= most) refuse(who + " holds more extents than it counts");
        const uint64_t l0 = be64(r), l1 = be64(r + 8);
        Mapping m;
        m.unwritten = l0 >> 63;
        m.offset = (l0 & ((uint64_t{1} << 63) - 1)) >> 9;
        m.block = (l0 & 0x1ff) << 43 | l1 >> 21;
        m.count = l1 & ((uint64_t{1} << 21) - 1);
        if (!out.empty() && out.back().offset + out.back().count > m.offset)
            refuse(who + " holds extents out of order at block " + std::to_string(m.offset) + " of the file");
        if (realtime) {
            if (m.count == 0 || m.block + m.count > rblocks)
                refuse(who + " maps " + std::to_string(m.count) + " blocks past the realtime device");
        } else {
            place(m.block, m.count, who);
        }
        out.push_back(m);
    }
}

void XfsFiles::State::visit_bmbt(uint64_t fsblock, uint32_t level, uint64_t number, const char *which, bool realtime,
                                 std::unordered_set<uint64_t> &seen, std::vector<Mapping> &out, uint64_t most) const {
    const std::string who = inode_name(number) + "'s " + which + " b-tree";
    const auto [ag, block] = place(fsblock, 1, who);
    if (!seen.insert(fsblock).second) refuse(who + " reaches block " + std::to_string(fsblock) + " twice");
    const std::vector<unsigned char> b = read(offset(ag, block), blocksize, "xfs: a block map block");
    const unsigned char *p = b.data();
    const std::string what = who + "'s block " + std::to_string(fsblock);
    if (be32(p) != (v5 ? BMAP_MAGIC_V5 : BMAP_MAGIC_V4) || be16(p + 4) != level)
        refuse(what + " has another magic or level");
    if (v5 &&
        (be64(p + 24) != static_cast<uint64_t>(offset(ag, block)) / SECTOR || memcmp(p + 40, meta_uuid, 16) != 0 ||
         be64(p + 56) != number || !crc_holds(p, blocksize, LONG_BLOCK_CRC)))
        refuse(what + " has a CRC that does not match or names another place or owner");
    const size_t header = v5 ? LONG_HEADER_V5 : LONG_HEADER_V4, most_records = (blocksize - header) / 16;
    const size_t records = be16(p + 6);
    if (records == 0 || records > most_records) refuse(what + " holds " + std::to_string(records) + " records");
    if (level == 0) {
        add_records(p + header, records, number, which, realtime, out, most);
        return;
    }
    const unsigned char *pointers = p + header + most_records * 8;
    for (size_t i = 0; i < records; ++i)
        visit_bmbt(be64(pointers + 8 * i), level - 1, number, which, realtime, seen, out, most);
}

// The fork's extents in file order; the b-tree's blocks go to tree_blocks.
std::vector<Mapping> XfsFiles::State::map(const Fork &f, uint64_t number, bool realtime, const char *which,
                                          std::vector<uint64_t> *tree_blocks) const {
    std::vector<Mapping> out;
    const std::string who = inode_name(number) + "'s " + which;
    if (f.size == 0 || f.format == FORMAT_DEVICE || f.format == FORMAT_LOCAL) {
        if (f.extents != 0) refuse(who + " counts " + std::to_string(f.extents) + " extents but holds none");
        return out;
    }
    if (f.format == FORMAT_EXTENTS) {
        if (f.extents > f.size / 16) refuse(who + " counts more extents than it holds");
        add_records(f.bytes, f.extents, number, which, realtime, out, f.extents);
        return out;
    }
    if (f.format != FORMAT_BTREE) refuse(who + " has format " + std::to_string(f.format));
    const uint32_t level = be16(f.bytes);
    const size_t records = be16(f.bytes + 2), most = (f.size - 4) / 16;
    if (level < 1 || level >= MAX_LEVELS || records == 0 || records > most)
        refuse(who + "'s b-tree root has " + std::to_string(level) + " levels and " + std::to_string(records) +
               " records");
    std::unordered_set<uint64_t> seen;
    const unsigned char *pointers = f.bytes + 4 + most * 8;
    for (size_t i = 0; i < records; ++i)
        visit_bmbt(be64(pointers + 8 * i), level - 1, number, which, realtime, seen, out, f.extents);
    if (out.size() != f.extents)
        refuse(who + " holds " + std::to_string(out.size()) + " extents where it counts " + std::to_string(f.extents));
    if (tree_blocks) tree_blocks->insert(tree_blocks->end(), seen.begin(), seen.end());
    return out;
}

FileType XfsFiles::State::type_of(uint8_t ftype, uint64_t number) const {
    // Without ftype, entries give no type: the inode does.
    return ftype == 0 ? attributes(read_inode(number).data(), number).type : type_of_entry(ftype);
}

void XfsFiles::State::data_block_entries(const std::vector<unsigned char> &block, uint64_t directory,
                                         uint64_t first_fsblock, bool first, std::vector<DirectoryEntry> &out) const {
    const unsigned char *p = block.data();
    const size_t size = block.size();
    const std::string what = inode_name(directory) + "'s directory block at block " + std::to_string(first_fsblock);
    const uint32_t magic = be32(p);
    const bool is_block = magic == (v5 ? DIR_BLOCK_MAGIC_V5 : DIR_BLOCK_MAGIC_V4);
    if (!(is_block && first) && magic != (v5 ? DIR_DATA_MAGIC_V5 : DIR_DATA_MAGIC_V4))
        refuse(what + " has no directory magic");
    if (v5) {
        const auto [ag, b] = place(first_fsblock, 1, what);
        if (be64(p + 8) != static_cast<uint64_t>(offset(ag, b)) / SECTOR || memcmp(p + 24, meta_uuid, 16) != 0 ||
            be64(p + 40) != directory || !crc_holds(p, size, DIR_CRC))
            refuse(what + " has a CRC that does not match or names another place or owner");
    }
    size_t end = size;
    if (is_block) {
        const uint64_t leaves = be32(p + size - 8);
        if (leaves * 8 + 8 > size) refuse(what + " holds " + std::to_string(leaves) + " leaf entries");
        end = size - 8 - static_cast<size_t>(leaves) * 8;
    }
    for (size_t at = v5 ? DIR_HEADER_V5 : DIR_HEADER_V4; at < end;) {
        if (end - at < 8) refuse(what + " ends inside an entry at byte " + std::to_string(at));
        if (be16(p + at) == 0xffff) {
            const size_t length = be16(p + at + 2);
            if (length < 8 || length % 8 != 0 || length > end - at)
                refuse(what + " holds an unused stretch of " + std::to_string(length) + " bytes");
            at += length;
            continue;
        }
        const size_t name_length = p[at + 8];
        const size_t length = (8 + 1 + name_length + (ftype ? 1 : 0) + 2 + 7) / 8 * 8;
        if (name_length == 0 || length > end - at || be16(p + at + length - 2) != at)
            refuse(what + " holds an entry at byte " + std::to_string(at) + " that does not hold together");
        DirectoryEntry e;
        e.name.assign(reinterpret_cast<const char *>(p + at + 9), name_length);
        e.inode = be64(p + at);
        if (e.name != "." && e.name != "..") {
            e.type = type_of(ftype ? p[at + 9 + name_length] : 0, e.inode);
            out.push_back(std::move(e));
        }
        at += length;
    }
}

std::vector<DirectoryEntry> XfsFiles::State::entries(uint64_t directory) const {
    const std::vector<unsigned char> raw = read_inode(directory);
    const XfsInode inode = attributes(raw.data(), directory);
    if (inode.type != FileType::directory) refuse(inode_name(directory) + " is not a directory");
    const Fork f = fork(raw.data(), directory, false);
    std::vector<DirectoryEntry> out;
    if (f.format == FORMAT_LOCAL) {
        const unsigned char *p = f.bytes;
        const size_t size = std::min<uint64_t>(inode.size, f.size);
        const size_t number_size = p[1] ? 8 : 4;
        const auto number_at = [&](size_t at) { return number_size == 8 ? be64(p + at) : uint64_t{be32(p + at)}; };
        size_t at = 2 + number_size;
        for (size_t i = 0; i < p[0]; ++i) {
            if (at + 3 > size) refuse(inode_name(directory) + "'s short-form directory ends inside an entry");
            const size_t name_length = p[at];
            const size_t length = 3 + name_length + (ftype ? 1 : 0) + number_size;
            if (name_length == 0 || at + length > size)
                refuse(inode_name(directory) + "'s short-form directory holds an entry that does not fit");
            DirectoryEntry e;
            e.name.assign(reinterpret_cast<const char *>(p + at + 3), name_length);
            e.inode = number_at(at + length - number_size);
            e.type = type_of(ftype ? p[at + 3 + name_length] : 0, e.inode);
            out.push_back(std::move(e));
            at += length;
        }
        return out;
    }
    const std::vector<Mapping> maps = map(f, directory, false, "data fork", nullptr);
    const uint64_t per_block = uint64_t{1} << dirblklog, leaf_block = DIR_LEAF_OFFSET / blocksize;
    const size_t size = static_cast<size_t>(blocksize) << dirblklog;
    std::vector<unsigned char> block(size);
    // The directory blocks below the leaves, each once: the mappings are in
    // file order, so a block that two of them share comes up twice in a row.
    bool any = false;
    uint64_t last = 0;
    for (const Mapping &m : maps) {
        for (uint64_t d = m.offset / per_block; d * per_block < std::min(m.offset + m.count, leaf_block); ++d) {
            if (any && d == last) continue;
            any = true;
            last = d;
            uint64_t first_fsblock = 0;
            for (uint64_t i = 0; i < per_block; ++i) {
                const uint64_t want = d * per_block + i;
                auto it = std::upper_bound(maps.begin(), maps.end(), want,
                                           [](uint64_t v, const Mapping &x) { return v < x.offset; });
                if (it == maps.begin() || (--it)->offset + it->count <= want)
                    refuse(inode_name(directory) + "'s directory block " + std::to_string(d) + " is not wholly mapped");
                const uint64_t fsblock = it->block + (want - it->offset);
                if (i == 0) first_fsblock = fsblock;
                const auto [ag, b] = place(fsblock, 1, inode_name(directory));
                read_checked(bytes, offset(ag, b), block.data() + i * blocksize, blocksize, "xfs: a directory block");
            }
            data_block_entries(block, directory, first_fsblock, d == 0, out);
        }
    }
    return out;
}

void XfsFiles::State::visit_short(uint32_t ag, uint32_t block, uint32_t level, uint32_t magic, size_t record,
                                  size_t key, const char *name, std::unordered_set<uint32_t> &seen,
                                  const std::function<void(uint32_t)> &on_block,
                                  const std::function<void(const unsigned char *)> &take) const {
    const std::string what = "allocation group " + std::to_string(ag) + "'s " + name;
    if (block < first_block() || block >= ag_length(ag) || !seen.insert(block).second)
        refuse(what + " reaches block " + std::to_string(block) + ", outside it or a second time");
    on_block(block);
    const std::vector<unsigned char> b = read(offset(ag, block), blocksize, "xfs: a b-tree block");
    const unsigned char *p = b.data();
    if (be32(p) != magic || be16(p + 4) != level)
        refuse(what + "'s block " + std::to_string(block) + " has another magic or level");
    if (v5 && (be64(p + 16) != static_cast<uint64_t>(offset(ag, block)) / SECTOR ||
               memcmp(p + 32, meta_uuid, 16) != 0 || be32(p + 48) != ag || !crc_holds(p, blocksize, BLOCK_CRC)))
        refuse(what + "'s block " + std::to_string(block) + " has a CRC that does not match or names another place");
    const size_t header = v5 ? BLOCK_HEADER_V5 : BLOCK_HEADER_V4;
    const size_t most = (blocksize - header) / (level == 0 ? record : key + 4), records = be16(p + 6);
    if (records > most) refuse(what + "'s block " + std::to_string(block) + " holds " + std::to_string(records));
    if (level == 0) {
        for (size_t i = 0; i < records; ++i) take(p + header + i * record);
        return;
    }
    const unsigned char *pointers = p + header + most * key;
    for (size_t i = 0; i < records; ++i)
        visit_short(ag, be32(pointers + 4 * i), level - 1, magic, record, key, name, seen, on_block, take);
}

void XfsFiles::State::walk_short(uint32_t ag, uint32_t root, uint32_t levels, uint32_t magic, size_t record, size_t key,
                                 const char *name, std::unordered_set<uint32_t> &seen,
                                 const std::function<void(uint32_t)> &block,
                                 const std::function<void(const unsigned char *)> &take) const {
    if (levels < 1 || levels > MAX_LEVELS)
        refuse("allocation group " + std::to_string(ag) + "'s " + name + " has " + std::to_string(levels) + " levels");
    visit_short(ag, root, levels - 1, magic, record, key, name, seen, block, take);
}

// The AG's inode chunks from its inode b-tree, checked against its
// free-inode b-tree; with take, hands on what the trees and chunks occupy,
// and the refcount tree's blocks and staging extents.
std::vector<Chunk> XfsFiles::State::ag_chunks(uint32_t ag, const std::function<void(const XfsReach &)> *take) const {
    const std::string who = "allocation group " + std::to_string(ag);
    const std::vector<unsigned char> agi =
        read(offset(ag, 0) + 2 * static_cast<off_t>(sectsize), sectsize, "xfs: an AGI");
    const unsigned char *p = agi.data();
    if (be32(p) != AGI_MAGIC || be32(p + 4) != 1 || be32(p + 8) != ag || be32(p + 12) != ag_length(ag))
        refuse(who + ": its AGI has no magic, another version, number or length");
    if (v5 && (!crc_holds(p, sectsize, AGI_CRC) || memcmp(p + 296, meta_uuid, 16) != 0))
        refuse(who + ": its AGI's CRC or uuid does not match");
    std::unordered_set<uint32_t> seen;
    const auto give = [&](uint32_t start, uint32_t count, uint64_t inode, const char *what) {
        if (take) (*take)({ag, start, count, inode, what});
    };
    std::vector<Chunk> chunks;
    std::vector<std::string> with_free;  // the records' bytes that have a free inode
    const uint64_t inodes = uint64_t{ag_length(ag)} << inopblog;
    walk_short(
        ag, be32(p + 20), be32(p + 24), v5 ? INOBT_MAGIC_V5 : INOBT_MAGIC_V4, 16, 4, "inode b-tree", seen,
        [&](uint32_t block) { give(block, 1, 0, "a block of its inode b-tree"); },
        [&](const unsigned char *r) {
            Chunk c{be32(r), sparse ? be16(r + 4) : uint16_t{0}, be64(r + 8)};
            const uint64_t holes = [&] {
                uint64_t mask = 0;
                for (unsigned bit = 0; bit < 16; ++bit)
                    if (c.holes >> bit & 1) mask |= uint64_t{0xf} << (bit * INODES_PER_HOLE_BIT);
                return mask;
            }();
            const unsigned there = INODES_PER_CHUNK - static_cast<unsigned>(std::popcount(holes));
            const unsigned free = static_cast<unsigned>(std::popcount(c.free & ~holes));
            const bool counts = sparse ? r[6] == there && r[7] == free : be32(r + 4) == free;
            if (!counts || (c.free & holes) != holes || c.start % INODES_PER_HOLE_BIT != 0 ||
                uint64_t{c.start} + INODES_PER_CHUNK > inodes || (c.start >> inopblog) < first_block() ||
                (!chunks.empty() && chunks.back().start + INODES_PER_CHUNK > c.start))
                refuse(who + "'s inode b-tree holds a record at inode " + std::to_string(c.start) +
                       " that does not hold together");
            chunks.push_back(c);
            if (free) with_free.emplace_back(reinterpret_cast<const char *>(r), 16);
        });
    if (finobt) {
        std::vector<std::string> found;
        walk_short(
            ag, be32(p + 328), be32(p + 332), v5 ? FINOBT_MAGIC_V5 : FINOBT_MAGIC_V4, 16, 4, "free-inode b-tree", seen,
            [&](uint32_t block) { give(block, 1, 0, "a block of its free-inode b-tree"); },
            [&](const unsigned char *r) { found.emplace_back(reinterpret_cast<const char *>(r), 16); });
        if (found != with_free) {
            size_t i = 0;
            while (i < found.size() && i < with_free.size() && found[i] == with_free[i]) ++i;
            const std::string &r = i < found.size() ? found[i] : with_free[i];
            refuse(who + "'s inode and free-inode b-trees disagree on the chunk at inode " +
                   std::to_string(be32(reinterpret_cast<const unsigned char *>(r.data()))));
        }
    }
    if (take) {
        for (const Chunk &c : chunks) {
            // The blocks of the inodes that are there, a run at a time.
            for (uint32_t slot = 0; slot < INODES_PER_CHUNK;) {
                if (c.holes >> (slot / INODES_PER_HOLE_BIT) & 1) {
                    slot += INODES_PER_HOLE_BIT;
                    continue;
                }
                uint32_t end = slot;
                while (end < INODES_PER_CHUNK && !(c.holes >> (end / INODES_PER_HOLE_BIT) & 1))
                    end += INODES_PER_HOLE_BIT;
                const uint32_t first = (c.start + slot) >> inopblog, last = (c.start + end - 1) >> inopblog;
                const uint64_t inode = (uint64_t{ag} << (agblklog + inopblog)) | (c.start + slot);
                give(first, last - first + 1, inode, "the inode chunk that holds");
                slot = end;
            }
        }
    }
    if (take && reflink) {
        const std::vector<unsigned char> agf = read(offset(ag, 0) + sectsize, sectsize, "xfs: an AGF");
        if (be32(agf.data()) != AGF_MAGIC) refuse(who + ": its AGF has no magic");
        uint32_t previous = 0;
        walk_short(
            ag, be32(agf.data() + 88), be32(agf.data() + 92), REFCOUNT_MAGIC, 12, 4, "refcount tree", seen,
            [&](uint32_t block) { give(block, 1, 0, "a block of its refcount tree"); },
            [&](const unsigned char *r) {
                const uint32_t start = be32(r), count = be32(r + 4), block = start & ~REFCOUNT_COW;
                if (count == 0 || uint64_t{block} + count > ag_length(ag) || start < previous)
                    refuse(who + "'s refcount tree holds " + std::to_string(count) + " blocks at block " +
                           std::to_string(block) + ", out of place");
                previous = start;
                if (start & REFCOUNT_COW) give(block, count, 0, "a copy-on-write staging extent");
            });
    }
    return chunks;
}

void XfsFiles::State::read_chunks() const {
    if (chunks_read) return;
    for (uint32_t ag = 0; ag < agcount; ++ag) chunks[ag] = ag_chunks(ag, nullptr);
    chunks_read = true;
}

// Depth first from the root, each directory once: each gets the path of an
// entry and the entry; stops when it returns false.
void XfsFiles::State::walk_directories(
    const std::function<bool(const std::string &, const DirectoryEntry &)> &each) const {
    struct Pending {
        uint64_t directory;
        std::string path;
        size_t depth;
    };
    std::vector<Pending> stack{{rootino, "", 0}};
    std::unordered_set<uint64_t> seen{rootino};
    while (!stack.empty()) {
        const Pending d = std::move(stack.back());
        stack.pop_back();
        for (const DirectoryEntry &e : entries(d.directory)) {
            const std::string child = d.path + "/" + e.name;
            if (!each(child, e)) return;
            if (e.type != FileType::directory) continue;
            if (!seen.insert(e.inode).second) refuse("the directory " + child + " is reached a second time");
            if (d.depth + 1 > MAX_DEPTH) refuse("its directories nest deeper than " + std::to_string(MAX_DEPTH));
            stack.push_back({e.inode, child, d.depth + 1});
        }
    }
}

XfsFiles::XfsFiles(const Bytes &bytes) : state_(std::make_unique<State>(bytes)) { state_->read_super(); }

XfsFiles::~XfsFiles() = default;

uint64_t XfsFiles::root() const { return state_->rootino; }

XfsInode XfsFiles::inode(uint64_t number) const {
    return state_->attributes(state_->read_inode(number).data(), number);
}

std::vector<FileExtent> XfsFiles::extents(uint64_t number) const {
    const State &s = *state_;
    const std::vector<unsigned char> raw = s.read_inode(number);
    const XfsInode inode = s.attributes(raw.data(), number);
    std::vector<FileExtent> out;
    for (const Mapping &m : s.map(s.fork(raw.data(), number, false), number, inode.realtime, "data fork", nullptr)) {
        FileExtent e;
        e.offset = m.offset * s.blocksize;
        e.place.length = static_cast<off_t>(m.count * s.blocksize);
        if (inode.realtime) {
            e.place.start = static_cast<off_t>(m.block * s.blocksize);
        } else {
            const auto [ag, block] = s.place(m.block, m.count, inode_name(number));
            e.place.start = s.offset(ag, block);
        }
        e.unwritten = m.unwritten;
        out.push_back(e);
    }
    return out;
}

std::vector<DirectoryEntry> XfsFiles::entries(uint64_t directory) const { return state_->entries(directory); }

std::string XfsFiles::symlink_target(uint64_t number) const {
    const State &s = *state_;
    const std::vector<unsigned char> raw = s.read_inode(number);
    const XfsInode inode = s.attributes(raw.data(), number);
    if (inode.type != FileType::symlink) refuse(inode_name(number) + " is not a symbolic link");
    if (inode.size == 0 || inode.size > SYMLINK_MAX)
        refuse(inode_name(number) + " is a symbolic link of " + std::to_string(inode.size) + " bytes");
    const Fork f = s.fork(raw.data(), number, false);
    if (f.format == FORMAT_LOCAL) {
        if (inode.size > f.size) refuse(inode_name(number) + "'s link target does not fit in its inode");
        return std::string(reinterpret_cast<const char *>(f.bytes), inode.size);
    }
    std::string target;
    for (const Mapping &m : s.map(f, number, false, "data fork", nullptr)) {
        for (uint64_t i = 0; i < m.count && target.size() < inode.size; ++i) {
            const auto [ag, block] = s.place(m.block + i, 1, inode_name(number));
            const std::vector<unsigned char> b = s.read(s.offset(ag, block), s.blocksize, "xfs: a symlink block");
            size_t at = 0, length = s.blocksize;
            if (s.v5) {
                if (be32(b.data()) != SYMLINK_MAGIC || be64(b.data() + 32) != number ||
                    !crc_holds(b.data(), s.blocksize, SYMLINK_CRC))
                    refuse(inode_name(number) + "'s link block has no magic or a CRC that does not match");
                at = SYMLINK_HEADER;
                length = std::min<size_t>(be32(b.data() + 8), s.blocksize - SYMLINK_HEADER);
                if (length == 0) refuse(inode_name(number) + "'s link block holds nothing");
            }
            target.append(reinterpret_cast<const char *>(b.data() + at),
                          std::min<size_t>(length, inode.size - target.size()));
        }
    }
    if (target.size() != inode.size) refuse(inode_name(number) + "'s link target is not wholly mapped");
    return target;
}

bool XfsFiles::allocated(uint64_t number) const {
    const State &s = *state_;
    s.read_chunks();
    const unsigned shift = s.agblklog + s.inopblog;
    const uint64_t ag = number >> shift, agino = number & ((uint64_t{1} << shift) - 1);
    if (ag >= s.agcount) return false;
    const std::vector<Chunk> &chunks = s.chunks[ag];
    auto it =
        std::upper_bound(chunks.begin(), chunks.end(), agino, [](uint64_t v, const Chunk &c) { return v < c.start; });
    if (it == chunks.begin()) return false;
    --it;
    return agino < uint64_t{it->start} + INODES_PER_CHUNK && it->in_use(static_cast<uint32_t>(agino - it->start));
}

void XfsFiles::reach(const std::function<void(const XfsReach &)> &take) const {
    const State &s = *state_;
    for (uint32_t ag = 0; ag < s.agcount; ++ag) s.chunks[ag] = s.ag_chunks(ag, &take);
    s.chunks_read = true;
    const size_t chunk_bytes = size_t{INODES_PER_CHUNK} * s.inodesize;
    for (uint32_t ag = 0; ag < s.agcount; ++ag) {
        for (const Chunk &c : s.chunks[ag]) {
            // The chunk's 64 inodes lie together (holes are never used).
            const off_t at = s.offset(ag, 0) + static_cast<off_t>(uint64_t{c.start} * s.inodesize);
            const std::vector<unsigned char> bytes = s.read(at, chunk_bytes, "xfs: an inode chunk");
            for (uint32_t slot = 0; slot < INODES_PER_CHUNK; ++slot) {
                if (!c.in_use(slot)) continue;
                const uint64_t number = (uint64_t{ag} << (s.agblklog + s.inopblog)) | (c.start + slot);
                const unsigned char *p = bytes.data() + size_t{slot} * s.inodesize;
                const XfsInode inode = s.attributes(p, number);
                if (inode.mode == 0) refuse(inode_name(number) + " is in use by its inode b-tree but has no mode");
                uint64_t blocks = 0;
                for (const bool attr : {false, true}) {
                    const bool realtime = inode.realtime && !attr;
                    std::vector<uint64_t> tree;
                    const std::vector<Mapping> maps =
                        s.map(s.fork(p, number, attr), number, realtime, attr ? "attribute fork" : "data fork", &tree);
                    for (uint64_t fsblock : tree) {
                        const auto [a, b] = s.place(fsblock, 1, inode_name(number));
                        take({a, b, 1, number, attr ? "the attribute fork's b-tree of" : "the data fork's b-tree of"});
                    }
                    blocks += tree.size();
                    for (const Mapping &m : maps) {
                        blocks += m.count;
                        if (realtime) continue;
                        const auto [a, b] = s.place(m.block, m.count, inode_name(number));
                        take({a, b, static_cast<uint32_t>(m.count), number,
                              attr ? "the attribute fork of" : "the data fork of"});
                    }
                }
                if (blocks != inode.blocks) {
                    const std::string path = path_of(number);
                    refuse(inode_name(number) + (path.empty() ? "" : " (" + path + ")") + " maps " +
                           std::to_string(blocks) + " blocks where it counts " + std::to_string(inode.blocks));
                }
            }
        }
    }
    if (!allocated(s.rootino)) {
        const unsigned shift = s.agblklog + s.inopblog;
        const uint64_t agino = s.rootino & ((uint64_t{1} << shift) - 1);
        refuse("its root directory, inode " + std::to_string(s.rootino) + " in block " +
               std::to_string(agino >> s.inopblog) + " of allocation group " + std::to_string(s.rootino >> shift) +
               ", is not in use by its inode b-tree");
    }
    s.walk_directories([&](const std::string &path, const DirectoryEntry &e) {
        if (!allocated(e.inode))
            refuse("the directory entry " + path + " names inode " + std::to_string(e.inode) +
                   ", which its inode b-tree does not give as in use");
        return true;
    });
}

std::string XfsFiles::path_of(uint64_t number) const {
    if (number == state_->rootino) return "/";
    std::string found;
    state_->walk_directories([&](const std::string &path, const DirectoryEntry &e) {
        if (e.inode != number) return true;
        found = path;
        return false;
    });
    return found;
}

}  // namespace img::fs

// -- the tree that quorletfs-img ls, cat and copy-out read -----------------------

namespace img::fs {

// A device inode's data fork holds its number, 32 bits in the old SysV
// layout (14 of major above 18 of minor), of which the kernel keeps 9 bits
// of major.
uint64_t XfsFiles::device_number(uint64_t number) const {
    const State &s = *state_;
    const std::vector<unsigned char> raw = s.read_inode(number);
    const XfsInode inode = s.attributes(raw.data(), number);
    if (!S_ISCHR(inode.mode) && !S_ISBLK(inode.mode)) refuse(inode_name(number) + " is not a device");
    const Fork f = s.fork(raw.data(), number, false);
    if (f.format != FORMAT_DEVICE || f.size < 4) refuse(inode_name(number) + " is a device without its number");
    const uint32_t dev = be32(f.bytes);
    return makedev((dev >> 18) & 0x1ff, dev & 0x3ffff);
}

namespace {

class XfsTree : public FileTree {
   public:
    explicit XfsTree(const Bytes &bytes) : bytes_(bytes), files_(bytes) {}

    FileId root() const override { return {0, files_.root()}; }

    FileStat stat(FileId file) const override {
        const XfsInode inode = in_use(file.inode);
        FileStat out;
        out.mode = inode.mode;
        out.uid = inode.uid;
        out.gid = inode.gid;
        out.links = inode.links;
        out.size = inode.size;
        out.mtime = inode.mtime_seconds;
        out.mtime_nsec = inode.mtime_nanoseconds;
        if (S_ISCHR(inode.mode) || S_ISBLK(inode.mode)) out.rdev = files_.device_number(file.inode);
        return out;
    }

    std::vector<NamedFile> list(FileId directory) const override {
        if (in_use(directory.inode).type != FileType::directory)
            throw Refused("xfs: " + inode_name(directory.inode) + " is not a directory");
        std::vector<NamedFile> out;
        for (const DirectoryEntry &entry : files_.entries(directory.inode))
            out.push_back({entry.name, {0, entry.inode}});
        return out;
    }

    std::string link_target(FileId link) const override {
        in_use(link.inode);
        return files_.symlink_target(link.inode);
    }

    void read(FileId file, const std::function<void(const char *, size_t)> &out) const override {
        const XfsInode inode = in_use(file.inode);
        const std::string who = inode_name(file.inode);
        if (inode.type != FileType::regular) throw Refused("xfs: " + who + " is not a regular file");
        // The kernel's largest offset in a file, whatever the block size.
        if (inode.size > static_cast<uint64_t>(INT64_MAX))
            refuse(who + " has a size of " + std::to_string(inode.size) + " bytes, more than a file can hold");
        if (inode.realtime)
            throw Refused("xfs: " + who + " lies on the realtime device, which the region does not hold");
        read_extents(
            bytes_, files_.extents(file.inode), inode.size, "xfs: a file's extent",
            [&](uint64_t offset) { refuse(who + " maps its byte " + std::to_string(offset) + " twice"); }, out);
    }

   private:
    // An entry that names a free inode names stale bytes, not a file.
    XfsInode in_use(uint64_t number) const {
        if (!files_.allocated(number)) refuse(inode_name(number) + " is not in use by its inode b-tree");
        XfsInode inode = files_.inode(number);
        if (inode.mode == 0) refuse(inode_name(number) + " is in use but has no mode");
        return inode;
    }

    const Bytes &bytes_;
    XfsFiles files_;
};

}  // namespace

std::unique_ptr<FileTree> xfs_tree(const Bytes &bytes) { return std::make_unique<XfsTree>(bytes); }

}  // namespace img::fs
