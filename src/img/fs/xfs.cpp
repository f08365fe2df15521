// The XFS structures this reader relies on, as defined in the kernel's
// fs/xfs/libxfs/xfs_format.h and xfs_log_format.h and described in "XFS
// Algorithms & Data Structures" (xfs-documentation). All fields are
// big-endian unless said otherwise; a CRC is crc32c over the structure with
// its own field taken as zero, stored inverted and little-endian.
//
// The superblock (struct xfs_dsb), at byte 0 of the filesystem:
//   0 magicnum "XFSB"   4 blocksize u32   8 dblocks u64   16 rblocks u64
//   32 uuid[16]   48 logstart u64 (a filesystem block: AG << agblklog | block)
//   84 agblocks u32   88 agcount u32   96 logblocks u32   100 versionnum u16
//   (its low 4 bits are 4 or 5)   102 sectsize u16   120 blocklog u8
//   121 sectlog u8   124 agblklog u8   126 inprogress u8
//   212 features_ro_compat u32 (bit 1: the reverse map, rmapbt)
//   216 features_incompat u32   224 crc (v5, over one sector)
//   248 meta_uuid[16] (v5, the uuid in metadata when incompat META_UUID)
// The filesystem is agcount allocation groups (AGs) of agblocks blocks, the
// last one shorter. Each AG begins with four sectors: a copy of the
// superblock, the AGF, the AGI, the AGFL.
//
// The AGF (struct xfs_agf), in sector 1 of its AG:
//   0 magicnum "XAGF"   4 versionnum u32 (1)   8 seqno u32   12 length u32
//   16 roots[3] u32 (by block, by size, reverse map)   28 levels[3] u32
//   40 flfirst u32   44 fllast u32   48 flcount u32   52 freeblks u32
//   56 longest u32   64 uuid[16] (v5)   216 crc (v5, over one sector)
// The AGFL (struct xfs_agfl), in sector 3: on v5 a header (0 magicnum
// "XAFL", 4 seqno, 8 uuid[16], 24 lsn, 32 crc) of 36 bytes, then u32 block
// numbers to the end of the sector; on v4 the numbers alone. Entries flfirst
// to fllast, wrapping, flcount of them, are the free list: blocks set aside
// for the trees, free in neither tree but reserved.
//
// A b-tree block (struct xfs_btree_block, short form):
//   0 magic u32   4 level u16 (0: a leaf)   6 numrecs u16   8 leftsib u32
//   12 rightsib u32 (0xffffffff: none); v5 adds 16 blkno u64 (the block's
//   512-byte sector), 24 lsn, 32 uuid[16], 48 owner u32 (the AG), 52 crc
//   (over the block), 56 bytes in all; v4 stops at 16.
// A leaf holds numrecs records after the header; a node holds its keys from
// there and its u32 child pointers after room for the most keys a block
// takes. The by-block tree ("AB3B", v4 "ABTB") and the by-size tree
// ("AB3C", v4 "ABTC") hold the AG's free extents as records and keys of
// (startblock u32, blockcount u32), sorted by start and by (count, start).
// The reverse map ("RMB3") holds (startblock u32, blockcount u32, owner u64,
// offset u64) for every block that something owns, its own and the other
// trees' blocks, the headers, the free list and the log included; a node
// entry is a low and a high key of 20 bytes (startblock u32, owner, offset).
//
// The internal log, logblocks blocks at logstart, is written in 512-byte
// sectors, each beginning with the number of the pass over the log (its
// cycle) that wrote it, except a record's header (struct xlog_rec_header):
//   0 magicno 0xFEEDBABE   4 cycle u32   8 version u32 (1 or 2)   12 len u32
//   (bytes of data)   16 lsn u64 (cycle << 32 | sector)   24 tail_lsn u64
//   40 num_logops u32   304 fs_uuid[16]   320 size u32 (the record's buffer:
//   one header sector per 32 KiB of it on version 2)
// followed by its data, beginning with an operation header (struct
// xlog_op_header: 0 tid, 4 len u32, 8 clientid u8, 9 flags u8). The head of
// the log is where the cycle drops; the filesystem was unmounted cleanly when
// the record that ends there holds a single operation flagged
// XLOG_UNMOUNT_TRANS (0x20) whose data is XLOG_UNMOUNT_TYPE (0x556e, in the
// byte order of the machine that wrote it), as the kernel's
// xlog_check_unmount_rec decides. That record's tail_lsn is not its own: the
// kernel writes the record before it there (mkfs.xfs the record itself), so
// only that it lies no later is checked.
//
// The second reading (xfs_files.h) reads no free-space structure: the inode
// b-trees, every inode they give as in use and its forks, the refcount
// trees and the directories from the root; nothing it reaches may be free.
// The AG's headers, its free list, its trees' own blocks and the log are
// checked here to be in no free extent.
#include "xfs.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <functional>
#include <unordered_set>
#include <utility>

#include "xfs_files.h"

namespace img::fs {

namespace {

constexpr uint32_t SB_MAGIC = 0x58465342;    // "XFSB"
constexpr uint32_t AGF_MAGIC = 0x58414746;   // "XAGF"
constexpr uint32_t AGFL_MAGIC = 0x5841464c;  // "XAFL"
constexpr uint32_t BNO_MAGIC_V5 = 0x41423342, BNO_MAGIC_V4 = 0x41425442;
constexpr uint32_t CNT_MAGIC_V5 = 0x41423343, CNT_MAGIC_V4 = 0x41425443;
constexpr uint32_t RMAP_MAGIC = 0x524d4233;
constexpr uint32_t LOG_MAGIC = 0xfeedbabe;
constexpr uint32_t NO_BLOCK = 0xffffffff;

constexpr uint32_t RO_COMPAT_RMAPBT = 1u << 1;
constexpr uint32_t INCOMPAT_META_UUID = 1u << 2;
constexpr uint32_t INCOMPAT_NEEDSREPAIR = 1u << 4;
// ftype, sparse inodes, meta uuid, big timestamps, needs repair, 64-bit
// extent counts, exchange range, parent pointers, metadata directory: none
// moves the AG headers or the free space trees. Later ones (zoned devices
// with an internal realtime section) may.
constexpr uint32_t INCOMPAT_KNOWN = 0x1ff;

constexpr size_t SECTOR = 512;
constexpr size_t SB_CRC = 224, AGF_CRC = 216, AGFL_CRC = 32, BLOCK_CRC = 52;
constexpr size_t AGFL_HEADER_V5 = 36;
constexpr size_t BLOCK_HEADER_V5 = 56, BLOCK_HEADER_V4 = 16;
// Deeper than any tree that a 2^31-block AG needs, even of 512-byte blocks.
constexpr uint32_t MAX_LEVELS = 16;
// XFS_MIN_AG_BLOCKS, XFS_MAX_AG_BYTES, XFS_MAX_LOG_BYTES.
constexpr uint64_t MIN_AG_BLOCKS = 64, MAX_AG_BYTES = uint64_t{1} << 40, MAX_LOG_BYTES = uint64_t{1} << 31;
constexpr uint32_t MAX_AG_COUNT = 1u << 20;
// XLOG_HEADER_CYCLE_SIZE and XLOG_MAX_RECORD_BSIZE.
constexpr uint32_t LOG_HEADER_CYCLE_SIZE = 32768, LOG_MAX_RECORD = 262144;
constexpr uint8_t LOG_CLIENT = 0xaa, LOG_UNMOUNT_TRANS = 0x20;
constexpr uint16_t LOG_UNMOUNT_TYPE = 0x556e;
constexpr size_t LOG_CHUNK = size_t{1} << 20;

bool crc_holds(const unsigned char *p, size_t size, size_t crc_at) {
    static constexpr unsigned char ZERO[4] = {};
    uint32_t crc = crc32c(~0u, p, crc_at);
    crc = crc32c(crc, ZERO, sizeof(ZERO));
    crc = crc32c(crc, p + crc_at + 4, size - crc_at - 4);
    return ~crc == le32(p + crc_at);
}

bool power_of_two(uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

const char *const FSCK = ": run its fsck first";

struct Super {
    uint32_t blocksize = 0, sectsize = 0, agblocks = 0, agcount = 0, logblocks = 0;
    uint64_t dblocks = 0, rblocks = 0, logstart = 0;
    unsigned agblklog = 0;
    bool v5 = false, rmap = false;
    unsigned char uuid[16] = {}, meta_uuid[16] = {};
    std::string unknown;  // features that this reader does not know, or ""

    // The first block after an AG's four header sectors.
    uint32_t first_block() const { return (4 * sectsize + blocksize - 1) / blocksize; }
    uint32_t ag_length(uint32_t ag) const {
        return ag + 1 < agcount ? agblocks : static_cast<uint32_t>(dblocks - uint64_t{ag} * agblocks);
    }
    off_t offset(uint32_t ag, uint64_t block) const {
        return static_cast<off_t>((uint64_t{ag} * agblocks + block) * blocksize);
    }
};

Super read_superblock(const Bytes &bytes) {
    unsigned char first[SECTOR];
    read_checked(bytes, 0, first, sizeof(first), "xfs: the superblock");
    if (be32(first) != SB_MAGIC) throw Refused("xfs: no superblock magic");
    Super sb;
    sb.sectsize = be16(first + 102);
    if (!power_of_two(sb.sectsize) || sb.sectsize < 512 || sb.sectsize > 32768 || first[121] >= 16 ||
        1u << first[121] != sb.sectsize)
        throw Refused("xfs: its superblock gives a sector size of " + std::to_string(sb.sectsize) + " bytes");
    std::vector<unsigned char> p(sb.sectsize);
    read_checked(bytes, 0, p.data(), p.size(), "xfs: the superblock");
    const unsigned version = be16(p.data() + 100) & 0xf;
    if (version != 4 && version != 5) throw Refused("xfs: superblock version " + std::to_string(version));
    sb.v5 = version == 5;
    if (sb.v5 && !crc_holds(p.data(), p.size(), SB_CRC))
        throw Refused(std::string("xfs: its superblock's CRC does not match") + FSCK);
    sb.blocksize = be32(p.data() + 4);
    if (!power_of_two(sb.blocksize) || sb.blocksize < 512 || sb.blocksize > 65536 || p[120] >= 32 ||
        1u << p[120] != sb.blocksize || sb.blocksize < sb.sectsize)
        throw Refused("xfs: its superblock gives a block size of " + std::to_string(sb.blocksize) + " bytes");
    sb.dblocks = be64(p.data() + 8);
    sb.rblocks = be64(p.data() + 16);
    memcpy(sb.uuid, p.data() + 32, 16);
    sb.logstart = be64(p.data() + 48);
    sb.agblocks = be32(p.data() + 84);
    sb.agcount = be32(p.data() + 88);
    sb.logblocks = be32(p.data() + 96);
    sb.agblklog = p[124];
    if (sb.agblocks < MIN_AG_BLOCKS || uint64_t{sb.agblocks} * sb.blocksize > MAX_AG_BYTES ||
        sb.agblklog != std::bit_width(sb.agblocks - 1))
        throw Refused("xfs: its superblock gives allocation groups of " + std::to_string(sb.agblocks) + " blocks");
    if (sb.agcount < 1 || sb.agcount > MAX_AG_COUNT || sb.dblocks <= uint64_t{sb.agcount - 1} * sb.agblocks ||
        sb.dblocks > uint64_t{sb.agcount} * sb.agblocks)
        throw Refused("xfs: its superblock gives " + std::to_string(sb.agcount) + " allocation groups for " +
                      std::to_string(sb.dblocks) + " blocks");
    if (sb.dblocks > static_cast<uint64_t>(bytes.length()) / sb.blocksize)
        throw Refused("xfs: its " + std::to_string(sb.dblocks) + " blocks of " + std::to_string(sb.blocksize) +
                      " bytes do not fit in the region of " + std::to_string(bytes.length()) + " bytes");
    if (p[126] != 0) throw Refused("xfs: mkfs.xfs did not finish making it");
    memcpy(sb.meta_uuid, sb.uuid, 16);
    if (sb.v5) {
        const uint32_t incompat = be32(p.data() + 216);
        if (incompat & INCOMPAT_NEEDSREPAIR) throw Refused(std::string("xfs: it is marked as needing repair") + FSCK);
        if (incompat & ~INCOMPAT_KNOWN) {
            char hex[16];
            snprintf(hex, sizeof(hex), "%#x", incompat & ~INCOMPAT_KNOWN);
            sb.unknown = std::string("xfs: incompatible features ") + hex + " not understood";
        }
        if (incompat & INCOMPAT_META_UUID) memcpy(sb.meta_uuid, p.data() + 248, 16);
        sb.rmap = be32(p.data() + 212) & RO_COMPAT_RMAPBT;
    }
    return sb;
}

std::string where(uint32_t ag, uint64_t block) {
    return "block " + std::to_string(block) + " of allocation group " + std::to_string(ag);
}

// The log's sectors, read in big pieces; throws Refused with why the log
// needs recovery.
class Log {
   public:
    Log(const Bytes &bytes, const Super &sb) : bytes_(bytes), sb_(sb) {
        const uint64_t ag = sb.logstart >> sb.agblklog, block = sb.logstart & ((uint64_t{1} << sb.agblklog) - 1);
        const uint64_t bytes_long = uint64_t{sb.logblocks} * sb.blocksize;
        if (ag >= sb.agcount || sb.logblocks == 0 || block < sb.first_block() ||
            block + sb.logblocks > sb.ag_length(static_cast<uint32_t>(ag)) || bytes_long > MAX_LOG_BYTES)
            throw Refused("xfs: a log of " + std::to_string(sb.logblocks) + " blocks at block " +
                          std::to_string(sb.logstart) + " does not fit in its allocation group");
        ag_ = static_cast<uint32_t>(ag);
        block_ = static_cast<uint32_t>(block);
        start_ = sb.offset(ag_, block);
        sectors_ = bytes_long / SECTOR;
    }

    uint32_t ag() const { return ag_; }
    uint32_t block() const { return block_; }

    void check_clean() const {
        const auto [head, header] = find_head();
        unsigned char h[SECTOR];
        read_sector(header, h);
        const uint32_t cycle = be32(h + 4), version = be32(h + 8), length = be32(h + 12);
        const uint32_t size = be32(h + 320);
        if (version != 1 && version != 2) refuse("its last record has version " + std::to_string(version));
        if (be64(h + 16) != (uint64_t{cycle} << 32 | header) || be64(h + 24) > be64(h + 16))
            refuse("its last record's sequence numbers do not match its place");
        if (memcmp(h + 304, sb_.uuid, 16) != 0) refuse("its last record belongs to another filesystem");
        if (length == 0 || length > LOG_MAX_RECORD || (version == 2 && size > LOG_MAX_RECORD))
            refuse("its last record has a length of " + std::to_string(length) + " bytes");
        const uint64_t header_sectors = version == 2 && size > LOG_HEADER_CYCLE_SIZE
                                            ? (size + LOG_HEADER_CYCLE_SIZE - 1) / LOG_HEADER_CYCLE_SIZE
                                            : 1;
        const uint64_t end = (header + header_sectors + (length + SECTOR - 1) / SECTOR) % sectors_;
        if (end != head % sectors_) refuse("its last record does not end at the head of the log");
        if (be32(h + 40) != 1)
            refuse("its last record is not an unmount record but " + std::to_string(be32(h + 40)) + " operations");
        unsigned char data[SECTOR];
        read_sector((header + header_sectors) % sectors_, data);
        // The first word is the cycle stamp, not the transaction id; the
        // kernel leaves the operation's length 0, mkfs.xfs gives it.
        const bool unmount_type =
            length >= 14 && (le16(data + 12) == LOG_UNMOUNT_TYPE || be16(data + 12) == LOG_UNMOUNT_TYPE);
        if (data[8] != LOG_CLIENT || !(data[9] & LOG_UNMOUNT_TRANS) || !unmount_type)
            refuse("its last record is not an unmount record");
    }

   private:
    [[noreturn]] static void refuse(const std::string &why) {
        throw Refused("xfs: its log needs recovery (" + why + "): mount and unmount it, or run xfs_repair");
    }

    void read_sector(uint64_t sector, unsigned char *buf) const {
        read_checked(bytes_, start_ + static_cast<off_t>(sector * SECTOR), buf, SECTOR, "xfs: the log");
    }

    // Scans every sector: a run of cycle c from the start, then only c - 1
    // to the end (the pass before, or zeros after the first pass). The head
    // is where c ends; anything else is a log with writes in flight. Returns
    // the head and the last record header before it, wrapping.
    std::pair<uint64_t, uint64_t> find_head() const {
        std::vector<unsigned char> chunk(std::min<uint64_t>(LOG_CHUNK, sectors_ * SECTOR));
        uint32_t first_cycle = 0;
        uint64_t head = sectors_;
        int64_t header_before = -1, header_after = -1;
        for (uint64_t at = 0; at < sectors_;) {
            const uint64_t count = std::min<uint64_t>(chunk.size() / SECTOR, sectors_ - at);
            read_checked(bytes_, start_ + static_cast<off_t>(at * SECTOR), chunk.data(), count * SECTOR,
                         "xfs: the log");
            for (uint64_t i = 0; i < count; ++i, ++at) {
                const unsigned char *p = chunk.data() + i * SECTOR;
                const bool header = be32(p) == LOG_MAGIC;
                const uint32_t cycle = header ? be32(p + 4) : be32(p);
                if (at == 0) {
                    if (cycle == 0) refuse("it holds no record");
                    first_cycle = cycle;
                }
                if (head == sectors_ && cycle == first_cycle) {
                    if (header) header_before = static_cast<int64_t>(at);
                } else if (cycle == first_cycle - 1) {
                    head = std::min(head, at);
                    if (header) header_after = static_cast<int64_t>(at);
                } else {
                    refuse("its sectors are not one pass after another: sector " + std::to_string(at) + " has cycle " +
                           std::to_string(cycle) +
                           (head == sectors_ ? " within the pass of cycle " + std::to_string(first_cycle)
                                             : " after the head at sector " + std::to_string(head)));
                }
            }
        }
        const int64_t last = header_before >= 0 ? header_before : header_after;
        if (last < 0) refuse("it holds no record header");
        return {head, static_cast<uint64_t>(last)};
    }

    const Bytes &bytes_;
    const Super &sb_;
    uint32_t ag_ = 0, block_ = 0;
    off_t start_ = 0;
    uint64_t sectors_ = 0;
};

struct Extent {
    uint32_t start = 0, count = 0;
    uint64_t end() const { return uint64_t{start} + count; }
    bool operator==(const Extent &) const = default;
};

// The first of the sorted extents free that overlaps [start, start + count).
const Extent *overlapping(const std::vector<Extent> &free, uint64_t start, uint64_t count) {
    auto it = std::partition_point(free.begin(), free.end(), [&](const Extent &e) { return e.end() <= start; });
    return it != free.end() && it->start < start + count ? &*it : nullptr;
}

// One of an AG's b-trees.
struct Tree {
    const char *name;
    uint32_t magic;
    uint32_t root, levels;
    size_t record_size;
    size_t key_size;      // of a node's entry: the reverse map's holds a low and a high key
    size_t key_compared;  // leading bytes of a child's first record or key that its parent's key repeats
};

class AllocationGroup {
   public:
    AllocationGroup(const Bytes &bytes, const Super &sb, uint32_t number)
        : bytes_(bytes), sb_(sb), number_(number), length_(sb.ag_length(number)) {}

    // The free extents, sorted, after every check.
    std::vector<Extent> free_extents(const Log &log) {
        read_agf();
        std::vector<Extent> by_block, by_size;
        // A by-block key's count may lag behind its record's (only the
        // start orders that tree), so only the start is compared.
        walk({"by-block tree", sb_.v5 ? BNO_MAGIC_V5 : BNO_MAGIC_V4, bno_root_, bno_levels_, 8, 8, 4},
             [&](const unsigned char *r) { by_block.push_back(record(r, "by-block tree")); });
        walk({"by-size tree", sb_.v5 ? CNT_MAGIC_V5 : CNT_MAGIC_V4, cnt_root_, cnt_levels_, 8, 8, 8},
             [&](const unsigned char *r) { by_size.push_back(record(r, "by-size tree")); });
        check_order(by_block, by_size);
        compare(by_block, by_size);
        check_counts(by_block);
        if (sb_.rmap) check_reverse_map(by_block);
        check_not_in_use(by_block, log);
        return by_block;
    }

   private:
    void read_agf() {
        std::vector<unsigned char> p(sb_.sectsize);
        read_checked(bytes_, sb_.offset(number_, 0) + sb_.sectsize, p.data(), p.size(), "xfs: an AGF");
        if (be32(p.data()) != AGF_MAGIC || be32(p.data() + 4) != 1 || be32(p.data() + 8) != number_)
            refuse("its AGF has no magic, another version or another number");
        if (sb_.v5 && (!crc_holds(p.data(), p.size(), AGF_CRC) || memcmp(p.data() + 64, sb_.meta_uuid, 16) != 0))
            refuse("its AGF's CRC or uuid does not match");
        if (be32(p.data() + 12) != length_)
            refuse("its AGF gives a length of " + std::to_string(be32(p.data() + 12)) + " blocks, not " +
                   std::to_string(length_));
        bno_root_ = be32(p.data() + 16);
        cnt_root_ = be32(p.data() + 20);
        rmap_root_ = be32(p.data() + 24);
        bno_levels_ = be32(p.data() + 28);
        cnt_levels_ = be32(p.data() + 32);
        rmap_levels_ = be32(p.data() + 36);
        free_first_ = be32(p.data() + 40);
        free_last_ = be32(p.data() + 44);
        free_count_ = be32(p.data() + 48);
        free_blocks_ = be32(p.data() + 52);
        longest_ = be32(p.data() + 56);
        read_free_list();
    }

    void read_free_list() {
        std::vector<unsigned char> p(sb_.sectsize);
        read_checked(bytes_, sb_.offset(number_, 0) + 3 * static_cast<off_t>(sb_.sectsize), p.data(), p.size(),
                     "xfs: an AGFL");
        size_t header = 0;
        if (sb_.v5) {
            if (be32(p.data()) != AGFL_MAGIC || be32(p.data() + 4) != number_ ||
                memcmp(p.data() + 8, sb_.meta_uuid, 16) != 0 || !crc_holds(p.data(), p.size(), AGFL_CRC))
                refuse("its AGFL has no magic, another number, or a CRC that does not match");
            header = AGFL_HEADER_V5;
        }
        // As the kernel's xfs_agfl_needs_reset: a list it would not trust.
        const uint32_t size = static_cast<uint32_t>((p.size() - header) / 4);
        const uint32_t first = free_first_, last = free_last_, count = free_count_;
        const uint64_t active = count == 0 ? 0 : last >= first ? last - first + 1 : uint64_t{size} - first + last + 1;
        if (first >= size || last >= size || count > size || active != count)
            refuse("its free list does not hold together");
        for (uint32_t i = 0, at = first; i < count; ++i, at = (at + 1) % size) {
            const uint32_t block = be32(p.data() + header + 4 * at);
            if (block < sb_.first_block() || block >= length_)
                refuse("its free list names block " + std::to_string(block));
            free_list_.push_back(block);
        }
    }

    // Walks a tree depth first, in key order, so that each level's blocks
    // come left to right and can be checked against their sibling pointers
    // without following them. A block reached twice (in this tree or in
    // another of the AG's) is a loop or a shared block. Hands each leaf
    // record to take, in order.
    void walk(const Tree &tree, const std::function<void(const unsigned char *)> &take) {
        if (tree.levels < 1 || tree.levels > MAX_LEVELS)
            refuse("its " + std::string(tree.name) + " has " + std::to_string(tree.levels) + " levels");
        std::vector<Sibling> siblings(tree.levels);
        visit(tree, tree.root, tree.levels - 1, nullptr, siblings, take);
        for (const Sibling &s : siblings)
            if (s.right != NO_BLOCK)
                refuse("the " + std::string(tree.name) + "'s block " + std::to_string(s.last) +
                       " has a right sibling that is not in the tree");
    }

    // The block last reached at a level, and its right sibling pointer.
    struct Sibling {
        uint32_t last = NO_BLOCK, right = NO_BLOCK;
    };

    void visit(const Tree &tree, uint32_t block, uint32_t depth, const unsigned char *key,
               std::vector<Sibling> &siblings, const std::function<void(const unsigned char *)> &take) {
        const std::string what = "the " + std::string(tree.name) + "'s block " + std::to_string(block);
        if (block < sb_.first_block() || block >= length_)
            refuse("its " + std::string(tree.name) + " points to block " + std::to_string(block) + ", outside it");
        if (!tree_blocks_.insert(block).second)
            refuse("its " + std::string(tree.name) + " points to block " + std::to_string(block) + ", reached before");
        std::vector<unsigned char> p(sb_.blocksize);
        read_checked(bytes_, sb_.offset(number_, block), p.data(), p.size(), "xfs: a b-tree block");
        check_block(tree, p.data(), block, depth, siblings[depth]);
        siblings[depth] = {block, be32(p.data() + 12)};
        const size_t header = sb_.v5 ? BLOCK_HEADER_V5 : BLOCK_HEADER_V4;
        const size_t most = (sb_.blocksize - header) / (depth == 0 ? tree.record_size : tree.key_size + 4);
        const size_t records = be16(p.data() + 6);
        if (records > most || (records == 0 && key != nullptr))
            refuse(what + " holds " + std::to_string(records) + " records");
        const unsigned char *first = p.data() + header;
        if (key != nullptr && memcmp(first, key, tree.key_compared) != 0)
            refuse(what + " does not begin with its parent's key");
        if (depth == 0) {
            for (size_t r = 0; r < records; ++r) take(first + r * tree.record_size);
            return;
        }
        if (records == 0) refuse(what + " holds no records");
        const unsigned char *pointers = first + most * tree.key_size;
        for (size_t r = 0; r < records; ++r)
            visit(tree, be32(pointers + 4 * r), depth - 1, first + r * tree.key_size, siblings, take);
    }

    // The block's own header, and its left sibling against the block
    // reached before it at its level, whose right sibling it must be.
    void check_block(const Tree &tree, const unsigned char *p, uint32_t block, uint32_t depth,
                     const Sibling &before) const {
        const std::string what = "the " + std::string(tree.name) + "'s block " + std::to_string(block);
        if (be32(p) != tree.magic || be16(p + 4) != depth) refuse(what + " has another magic or level");
        if (be32(p + 8) != before.last || before.right != (before.last == NO_BLOCK ? NO_BLOCK : block))
            refuse(what + " has siblings that do not match its level");
        if (!sb_.v5) return;
        if (be64(p + 16) != static_cast<uint64_t>(sb_.offset(number_, block)) / SECTOR ||
            memcmp(p + 32, sb_.meta_uuid, 16) != 0 || be32(p + 48) != number_)
            refuse(what + " names another place as its own");
        if (!crc_holds(p, sb_.blocksize, BLOCK_CRC)) refuse(what + " has a CRC that does not match");
    }

    Extent record(const unsigned char *r, const char *tree) const {
        const Extent e{be32(r), be32(r + 4)};
        if (e.count == 0 || e.start < sb_.first_block() || e.end() > length_)
            refuse("its " + std::string(tree) + " holds " + std::to_string(e.count) + " blocks at block " +
                   std::to_string(e.start));
        return e;
    }

    void check_order(const std::vector<Extent> &by_block, const std::vector<Extent> &by_size) const {
        for (size_t i = 1; i < by_block.size(); ++i)
            if (by_block[i - 1].end() > by_block[i].start)
                refuse("its by-block tree is out of order at block " + std::to_string(by_block[i].start));
        for (size_t i = 1; i < by_size.size(); ++i) {
            const Extent &a = by_size[i - 1], &b = by_size[i];
            if (a.count > b.count || (a.count == b.count && a.start >= b.start))
                refuse("its by-size tree is out of order at block " + std::to_string(b.start));
        }
    }

    // Both trees must hold the same extents. The first block that only one
    // of them gives as free is named.
    void compare(const std::vector<Extent> &by_block, std::vector<Extent> by_size) const {
        std::sort(by_size.begin(), by_size.end(), [](const Extent &a, const Extent &b) { return a.start < b.start; });
        for (size_t i = 1; i < by_size.size(); ++i)
            if (by_size[i - 1].end() > by_size[i].start)
                refuse("its by-size tree gives block " + std::to_string(by_size[i].start) + " as free twice");
        if (by_block == by_size) return;
        const std::vector<Extent> a = merged(by_block), b = merged(by_size);
        for (size_t i = 0;; ++i) {
            if (i == a.size() || i == b.size()) {
                if (i == a.size() && i == b.size()) break;
                if (i == a.size()) free_in_one(b[i].start, "by-size", "by-block");
                free_in_one(a[i].start, "by-block", "by-size");
            }
            if (a[i].start != b[i].start) {
                if (a[i].start < b[i].start) free_in_one(a[i].start, "by-block", "by-size");
                free_in_one(b[i].start, "by-size", "by-block");
            }
            if (a[i].end() != b[i].end()) {
                if (a[i].end() < b[i].end()) free_in_one(a[i].end(), "by-size", "by-block");
                free_in_one(b[i].end(), "by-block", "by-size");
            }
        }
        refuse("its by-block and by-size trees split the same free space into different extents");
    }

    static std::vector<Extent> merged(const std::vector<Extent> &extents) {
        std::vector<Extent> out;
        for (const Extent &e : extents)
            if (!out.empty() && out.back().end() == e.start)
                out.back().count += e.count;
            else
                out.push_back(e);
        return out;
    }

    [[noreturn]] void free_in_one(uint64_t block, const char *in, const char *not_in) const {
        throw Refused("xfs: " + where(number_, block) + " is free in the " + in + " tree but not in the " + not_in +
                      " tree" + FSCK);
    }

    void check_counts(const std::vector<Extent> &extents) const {
        uint64_t total = 0, longest = 0;
        for (const Extent &e : extents) {
            total += e.count;
            longest = std::max<uint64_t>(longest, e.count);
        }
        if (total != free_blocks_ || longest != longest_)
            refuse("its trees hold " + std::to_string(total) + " free blocks, longest " + std::to_string(longest) +
                   ", where its AGF counts " + std::to_string(free_blocks_) + ", longest " + std::to_string(longest_));
    }

    // What the AG itself holds: its headers, its trees' blocks, its free
    // list and the log. None of it may be free.
    void check_not_in_use(const std::vector<Extent> &free, const Log &log) const {
        struct Held {
            uint64_t start, count;
            const char *what;
        };
        std::vector<Held> held{{0, sb_.first_block(), "its headers"}};
        for (uint32_t block : tree_blocks_) held.push_back({block, 1, "a block of its trees"});
        for (uint32_t block : free_list_) held.push_back({block, 1, "a block of its free list"});
        if (log.ag() == number_) held.push_back({log.block(), sb_.logblocks, "the log"});
        std::sort(held.begin(), held.end(), [](const Held &a, const Held &b) { return a.start < b.start; });
        for (const Held &h : held)
            if (const Extent *e = overlapping(free, h.start, h.count))
                refuse("block " + std::to_string(std::max<uint64_t>(h.start, e->start)) +
                       " is free in both trees but holds " + h.what);
    }

    // The third reading: no free block may have an owner in the reverse map.
    void check_reverse_map(const std::vector<Extent> &free) {
        uint32_t previous = 0;
        walk({"reverse map", RMAP_MAGIC, rmap_root_, rmap_levels_, 24, 40, 4}, [&](const unsigned char *r) {
            const Extent owned{be32(r), be32(r + 4)};
            if (owned.count == 0 || owned.end() > length_ || owned.start < previous)
                refuse("its reverse map holds " + std::to_string(owned.count) + " blocks at block " +
                       std::to_string(owned.start) + ", out of place");
            previous = owned.start;
            if (const Extent *e = overlapping(free, owned.start, owned.count))
                throw Refused("xfs: " + where(number_, std::max(owned.start, e->start)) +
                              " is free in the by-block and by-size trees but has an owner in the reverse map" + FSCK);
        });
    }

    [[noreturn]] void refuse(const std::string &why) const {
        throw Refused("xfs: allocation group " + std::to_string(number_) + ": " + why + FSCK);
    }

    const Bytes &bytes_;
    const Super &sb_;
    const uint32_t number_, length_;
    uint32_t bno_root_ = 0, cnt_root_ = 0, rmap_root_ = 0, bno_levels_ = 0, cnt_levels_ = 0, rmap_levels_ = 0;
    uint32_t free_first_ = 0, free_last_ = 0, free_count_ = 0, free_blocks_ = 0, longest_ = 0;
    std::vector<uint32_t> free_list_;
    std::unordered_set<uint32_t> tree_blocks_;
};

// The second reading, from the inode b-trees, the inodes' own forks, the
// refcount trees and the directories, none of it from the free space: no
// block it reaches may be free.
void check_files(const Bytes &bytes, const std::vector<std::vector<Extent>> &free) {
    const XfsFiles files(bytes);
    files.reach([&](const XfsReach &r) {
        if (r.ag >= free.size()) return;
        const Extent *e = overlapping(free[r.ag], r.start, r.count);
        if (e == nullptr) return;
        std::string what = r.what;
        if (r.inode != 0) {
            what += " inode " + std::to_string(r.inode);
            const std::string path = files.path_of(r.inode);
            if (!path.empty()) what += " (" + path + ")";
        }
        throw Refused("xfs: " + where(r.ag, std::max<uint64_t>(r.start, e->start)) +
                      " is free in both trees but holds " + what + FSCK);
    });
}

}  // namespace

Usage xfs_usage(const Bytes &bytes) {
    const Super sb = read_superblock(bytes);
    Usage usage;
    if (!sb.unknown.empty()) {
        usage.not_inspected = sb.unknown;
        return usage;
    }
    // An external log cannot be read here, so whether it was unmounted
    // cleanly is unknown.
    if (sb.logstart == 0) {
        usage.not_inspected = "xfs: its log is on another device";
        return usage;
    }
    const Log log(bytes, sb);
    log.check_clean();
    std::vector<std::vector<Extent>> free(sb.agcount);
    for (uint32_t ag = 0; ag < sb.agcount; ++ag) free[ag] = AllocationGroup(bytes, sb, ag).free_extents(log);
    check_files(bytes, free);
    for (uint32_t ag = 0; ag < sb.agcount; ++ag)
        for (const Extent &e : free[ag])
            usage.unused.push_back({sb.offset(ag, e.start), static_cast<off_t>(e.count) * sb.blocksize});
    // The realtime section lies on a device of its own.
    if (sb.rblocks != 0) usage.not_inspected = "xfs: realtime section not inspected";
    return usage;
}

}  // namespace img::fs
