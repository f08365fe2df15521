// What this reader relies on, as e2fsprogs' lib/ext2fs/ext2_fs.h and
// ext3_extents.h and the kernel's Documentation/filesystems/ext4 define it;
// libext2fs reads it all, through the io_manager below, which checks every
// read against the region.
//   superblock, at byte 1024: s_inodes_count 0x00, s_blocks_count 0x04 (high
//     half 0x150 with 64bit), s_first_data_block 0x14, s_log_block_size
//     0x18, s_log_cluster_size 0x1c, s_blocks_per_group 0x20,
//     s_inodes_per_group 0x28, s_magic 0x38 (0xef53), s_state 0x3a,
//     s_creator_os 0x48, s_rev_level 0x4c, s_first_ino 0x54, s_inode_size
//     0x58, the feature sets 0x5c/0x60/0x64, s_reserved_gdt_blocks 0xce,
//     s_journal_inum 0xe0, s_first_meta_bg 0x104, s_mmp_block 0x168,
//     s_kbytes_written 0x178 (KiB written over the filesystem's life),
//     s_usr/grp_quota_inum 0x240/0x244, s_backup_bgs 0x24c (sparse_super2),
//     s_prj_quota_inum 0x26c, s_orphan_file_inum 0x280;
//   group descriptors (struct ext4_group_desc), after the superblock's block
//     (or one per meta_bg group): bg_block_bitmap 0x00, bg_inode_bitmap 0x04,
//     bg_inode_table 0x08, bg_flags 0x12 (INODE_UNINIT, BLOCK_UNINIT),
//     bg_itable_unused 0x1c, the high halves from 0x20 with 64bit;
//   the bitmaps: one bit per block (per cluster with bigalloc) and per inode,
//     set for one in use;
//   inodes (struct ext2_inode), in the inode tables: i_mode 0x00, i_dtime
//     0x14, i_links_count 0x1a, i_flags 0x20 (EXTENTS_FL 0x80000,
//     INLINE_DATA_FL 0x10000000), the Hurd's translator 0x24, i_block 0x28
//     (60 bytes), i_file_acl 0x68 (high half 0x76);
//   i_block as 12 direct, an indirect, a double and a triple indirect block
//     number, each indirect block an array of 32-bit block numbers; or, with
//     EXTENTS_FL, an extent tree: a header (eh_magic 0xf30a, eh_entries,
//     eh_max, eh_depth) and entries, index ones (ei_block, ei_leaf,
//     ei_leaf_hi) above leaf ones (ee_block, ee_len, ee_start_hi, ee_start),
//     in i_block and in blocks of their own.
//
// Sections: an io_manager that reads the region; opening and refusing; the
// second reading, of what uses each block; the stale-signature rule; the
// bitmaps' free runs.
#include "ext.h"

// com_err.h declares its functions without C linkage.
extern "C" {
#include <et/com_err.h>
}
#include <ext2fs/ext2fs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace img::fs {

namespace {

// The filesystem being opened. libext2fs names a device by a string only,
// so the channel finds its bytes here; the tool opens one at a time.
struct Place {
    const Bytes *bytes = nullptr;
    std::string failure;  // why the last read failed, for the message
};
Place place;

io_manager region_manager();

errcode_t open_channel(const char *name, int flags, io_channel *channel) {
    if ((flags & IO_FLAG_RW) != 0) return EROFS;
    io_channel io = nullptr;
    if (errcode_t err = ext2fs_get_memzero(sizeof(*io), &io)) return err;
    if (errcode_t err = ext2fs_get_mem(strlen(name) + 1, &io->name)) {
        ext2fs_free_mem(&io);
        return err;
    }
    strcpy(io->name, name);
    io->magic = EXT2_ET_MAGIC_IO_CHANNEL;
    io->manager = region_manager();
    io->block_size = 1024;
    io->refcount = 1;
    *channel = io;
    return 0;
}

errcode_t close_channel(io_channel channel) {
    if (--channel->refcount > 0) return 0;
    ext2fs_free_mem(&channel->name);
    ext2fs_free_mem(&channel);
    return 0;
}

errcode_t set_block_size(io_channel channel, int block_size) {
    channel->block_size = block_size;
    return 0;
}

// A negative count is a count of bytes, as for every io_manager.
errcode_t read_blocks64(io_channel channel, unsigned long long block, int count, void *data) {
    off_t size = count < 0 ? -static_cast<off_t>(count) : static_cast<off_t>(count) * channel->block_size;
    const off_t length = place.bytes->length();
    if (block > static_cast<unsigned long long>(length) / static_cast<unsigned>(channel->block_size))
        return EXT2_ET_SHORT_READ;
    auto offset = static_cast<off_t>(block) * channel->block_size;
    if (size > length - offset) return EXT2_ET_SHORT_READ;
    try {
        place.bytes->read(offset, data, static_cast<size_t>(size));
    } catch (const std::exception &error) {
        place.failure = error.what();
        return EIO;
    }
    return 0;
}

errcode_t read_blocks(io_channel channel, unsigned long block, int count, void *data) {
    return read_blocks64(channel, block, count, data);
}

errcode_t write_blocks(io_channel, unsigned long, int, const void *) { return EROFS; }
errcode_t write_blocks64(io_channel, unsigned long long, int, const void *) { return EROFS; }
errcode_t write_bytes(io_channel, unsigned long, int, const void *) { return EROFS; }
errcode_t flush(io_channel) { return 0; }
errcode_t set_option(io_channel, const char *, const char *) { return EXT2_ET_INVALID_ARGUMENT; }

io_manager region_manager() {
    static struct_io_manager manager = [] {
        struct_io_manager m = {};
        m.magic = EXT2_ET_MAGIC_IO_MANAGER;
        m.name = "quorletfs region";
        m.open = open_channel;
        m.close = close_channel;
        m.set_blksize = set_block_size;
        m.read_blk = read_blocks;
        m.write_blk = write_blocks;
        m.flush = flush;
        m.write_byte = write_bytes;
        m.set_option = set_option;
        m.read_blk64 = read_blocks64;
        m.write_blk64 = write_blocks64;
        return m;
    }();
    return &manager;
}

struct Closer {
    void operator()(ext2_filsys fs) const { ext2fs_close_free(&fs); }
};
using Filesystem = std::unique_ptr<struct_ext2_filsys, Closer>;

std::string because(errcode_t err) {
    if (err == EIO && !place.failure.empty()) return place.failure;
    // Without its table, com_err names libext2fs's codes by number only.
    static const bool named = (initialize_ext2_error_table(), true);
    (void)named;
    return error_message(err);
}

constexpr const char *FSCK = "; run e2fsck on it first";

// libext2fs allocates by the superblock's counts before anything checks them
// against the region: the group descriptors by the block count, the inode
// bitmap by the inode count. Both must fit the region first. A superblock
// that is not one is left for libext2fs to name.
void check_superblock(const Bytes &bytes, const std::string &name) {
    unsigned char super[1024];
    if (bytes.length() < SUPERBLOCK_OFFSET + SUPERBLOCK_SIZE) return;
    read_checked(bytes, SUPERBLOCK_OFFSET, super, sizeof(super), "the superblock");
    const uint32_t log_block_size = le32(super + 0x18);
    if (le16(super + 0x38) != EXT2_SUPER_MAGIC || log_block_size > EXT2_MAX_BLOCK_LOG_SIZE - EXT2_MIN_BLOCK_LOG_SIZE)
        return;
    const uint64_t block_size = uint64_t{EXT2_MIN_BLOCK_SIZE} << log_block_size;
    // With any other first data block, 1.47.0's ext2fs_read_bitmaps writes
    // past the end of its bitmap; e2fsck accepts no other either.
    const bool bigalloc = (le32(super + 0x64) & EXT4_FEATURE_RO_COMPAT_BIGALLOC) != 0;
    const uint32_t first_data_block = log_block_size == 0 && !bigalloc ? 1 : 0;
    if (le32(super + 0x14) != first_data_block)
        throw Refused(name + ": its superblock gives " + std::to_string(le32(super + 0x14)) +
                      " as its first data block, not " + std::to_string(first_data_block) + FSCK);
    uint64_t blocks = le32(super + 0x04);
    if ((le32(super + 0x60) & EXT4_FEATURE_INCOMPAT_64BIT) != 0) blocks |= uint64_t{le32(super + 0x150)} << 32;
    const auto length = static_cast<uint64_t>(bytes.length());
    if (blocks > length / block_size)
        throw Refused(name + ": its filesystem (" + std::to_string(blocks) + " blocks of " +
                      std::to_string(block_size) + " bytes) is larger than its partition (" + std::to_string(length) +
                      " bytes)" + FSCK);
    const uint64_t inode_size =
        le32(super + 0x4c) == EXT2_GOOD_OLD_REV ? EXT2_GOOD_OLD_INODE_SIZE : std::max<uint16_t>(le16(super + 0x58), 1);
    if (le32(super + 0x00) > length / inode_size)
        throw Refused(name + ": its superblock gives " + std::to_string(le32(super)) + " inodes of " +
                      std::to_string(inode_size) + " bytes, more than its partition holds" + FSCK);
}

Filesystem open_filesystem(const Bytes &bytes, const std::string &name) {
    check_superblock(bytes, name);
    ext2_filsys fs = nullptr;
    errcode_t err = ext2fs_open2("volume", nullptr, EXT2_FLAG_64BITS, 0, 0, region_manager(), &fs);
    if (err == EXT2_ET_UNSUPP_FEATURE || err == EXT2_ET_RO_UNSUPP_FEATURE)
        throw Refused(name + " has a feature that libext2fs cannot open (" + because(err) + "); nothing was written");
    if (err != 0) throw Refused(name + ": libext2fs cannot open it: " + because(err) + FSCK);
    Filesystem filesystem(fs);
    const ext2_super_block &super = *fs->super;
    // Opened read-only, libext2fs lets these pass; their bitmaps may mean
    // something it does not know.
    if ((super.s_feature_ro_compat & ~EXT2_LIB_FEATURE_RO_COMPAT_SUPP) != 0)
        throw Refused(name + " has a feature that libext2fs cannot open (read-only compatible features " +
                      std::to_string(super.s_feature_ro_compat & ~EXT2_LIB_FEATURE_RO_COMPAT_SUPP) +
                      "); nothing was written");
    // Until the journal is replayed or the errors repaired, the bitmaps may
    // call free what files use.
    const char *state = nullptr;
    if ((super.s_feature_incompat & EXT3_FEATURE_INCOMPAT_RECOVER) != 0) {
        state = "has a journal that needs recovery";
    } else if ((super.s_state & EXT2_ERROR_FS) != 0) {
        state = "is marked as having errors";
    } else if ((super.s_state & EXT2_VALID_FS) == 0) {
        state = "was not cleanly unmounted";
    }
    if (state != nullptr) throw Refused(name + " " + state + FSCK);
    if (errcode_t err = ext2fs_read_bitmaps(fs))
        throw Refused(name + ": cannot read its bitmaps: " + because(err) + FSCK);
    // Every bitmap and inode table inside the filesystem, none on another
    // or on a superblock: what the second reading starts from.
    if (errcode_t err = ext2fs_check_desc(fs))
        throw Refused(name + ": its group descriptors do not hold together: " + because(err) + FSCK);
    return filesystem;
}

// The second reading: every block that something uses, found from the
// superblock, the group descriptors and the inodes, never from the block
// bitmaps, and checked against them. A block that this reading finds in use
// but the bitmaps call free refuses the filesystem; a block that the bitmaps
// call used and nothing uses (what e2fsck would call lost) is kept.
//
// Which inodes are in use: those the inode bitmap marks, the reserved ones
// below s_first_ino, those the superblock names (journal, quotas, orphan
// file), and any other whose own fields say so (i_links_count above 0 and no
// i_dtime), so that a clear bit in the inode bitmap cannot hide a file. A
// deleted inode keeps its mode, and debugfs's rm its block map, so the mode
// alone would count the dead. Inode tables past bg_itable_unused, and those
// of groups marked INODE_UNINIT, are left out as the kernel leaves them:
// mke2fs does not zero them, and they may hold anything.
class SecondReading {
   public:
    SecondReading(ext2_filsys fs, const std::string &name)
        : fs_(fs), name_(name), blocks_(ext2fs_blocks_count(fs->super)), budget_(blocks_) {}

    void metadata();
    void inodes();
    // Throws Refused for the lowest-numbered block that the bitmaps call
    // free and something uses.
    void conclude() const;

   private:
    // Who uses a block, for the message.
    struct User {
        enum Kind { superblock, descriptors, block_bitmap, inode_bitmap, inode_table, mmp, inode } kind;
        uint64_t number = 0;  // the group, or the inode
    };
    friend int claim_mapped(ext2_filsys, blk64_t *, e2_blkcnt_t, blk64_t, int, void *);

    // Marks blocks [start, start + count) as used by user; an inode's block
    // map spends from the budget. False, with failure_ set, when they lie
    // outside the filesystem or the budget runs out.
    bool claim(blk64_t start, blk64_t count, User user, bool mapped);
    void map(ext2_ino_t ino, const ext2_inode &inode, bool bad_blocks);
    void map_extents(ext2_ino_t ino, const ext2_inode &inode);
    void bad_blocks();
    std::vector<ext2_ino_t> named_inodes() const;
    void read_named(ext2_ino_t ino, std::vector<unsigned char> &buffer);
    Refused refused(const std::string &what) const { return Refused(name_ + ": " + what + FSCK); }
    static std::string describe(User user);

    ext2_filsys fs_;
    const std::string &name_;
    const blk64_t blocks_;
    // A file system's block maps together name each of its blocks at most
    // once (ext4 shares none between files; xattr blocks are not counted
    // here), so more than it has ends the reading: a block map that loops
    // or repeats itself, which would otherwise take as long as it likes.
    blk64_t budget_;
    std::string failure_;
    bool found_ = false;  // a disagreement
    blk64_t first_ = 0;
    User first_user_ = {User::superblock, 0};
    // The blocks inode 1 maps, [start, end), while it is read.
    std::vector<std::pair<blk64_t, blk64_t>> *listed_ = nullptr;
};

std::string SecondReading::describe(User user) {
    const std::string group = std::to_string(user.number);
    switch (user.kind) {
        case User::superblock:
            return "the superblock (or its backup) of group " + group;
        case User::descriptors:
            return "the group descriptors (or their reserved blocks) in group " + group;
        case User::block_bitmap:
            return "the block bitmap of group " + group;
        case User::inode_bitmap:
            return "the inode bitmap of group " + group;
        case User::inode_table:
            return "the inode table of group " + group;
        case User::mmp:
            return "the multiple-mount protection block";
        case User::inode:
            break;
    }
    return "inode " + std::to_string(user.number);
}

bool SecondReading::claim(blk64_t start, blk64_t count, User user, bool mapped) {
    if (count == 0) return true;
    const blk64_t first = fs_->super->s_first_data_block;
    if (start < first || start >= blocks_ || count > blocks_ - start) {
        const std::string uses =
            count == 1 ? " uses block " + std::to_string(start)
                       : " uses blocks " + std::to_string(start) + " to " + std::to_string(start + (count - 1));
        failure_ = describe(user) + uses + ", outside the filesystem's blocks " + std::to_string(first) + " to " +
                   std::to_string(blocks_ - 1);
        return false;
    }
    if (mapped) {
        if (count > budget_) {
            failure_ = "its inodes map more blocks than the " + std::to_string(blocks_) + " it has (last " +
                       describe(user) + ")";
            return false;
        }
        budget_ -= count;
    }
    if (listed_ != nullptr) listed_->emplace_back(start, start + count);
    // With bigalloc the bitmap has a bit per cluster, and the free block
    // found is the first of its cluster.
    blk64_t free = 0;
    if (ext2fs_find_first_zero_block_bitmap2(fs_->block_map, start, start + count - 1, &free) == 0) {
        free = std::max(free, start);
        if (!found_ || free < first_) {
            found_ = true;
            first_ = free;
            first_user_ = user;
        }
    }
    return true;
}

void SecondReading::metadata() {
    ext2_super_block &super = *fs_->super;
    const blk64_t old_descriptors = ext2fs_has_feature_meta_bg(&super)
                                        ? super.s_first_meta_bg
                                        : fs_->desc_blocks + blk64_t{super.s_reserved_gdt_blocks};
    auto must = [this](bool claimed) {
        if (!claimed) throw refused(failure_);
    };
    for (dgrp_t group = 0; group < fs_->group_desc_count; group++) {
        blk64_t superblock = 0, old_start = 0, new_start = 0;
        blk_t used = 0;
        if (errcode_t err = ext2fs_super_and_bgd_loc2(fs_, group, &superblock, &old_start, &new_start, &used))
            throw refused("cannot place the superblock of group " + std::to_string(group) + ": " + because(err));
        // Group 0's superblock lies in block 0 with blocks of 2 KiB or more.
        if (superblock != 0 || group == 0) must(claim(superblock, 1, {User::superblock, group}, false));
        if (old_start != 0)
            must(claim(old_start, std::min(old_descriptors, blocks_ - std::min(old_start, blocks_)),
                       {User::descriptors, group}, false));
        if (new_start != 0) must(claim(new_start, 1, {User::descriptors, group}, false));
        must(claim(ext2fs_block_bitmap_loc(fs_, group), 1, {User::block_bitmap, group}, false));
        must(claim(ext2fs_inode_bitmap_loc(fs_, group), 1, {User::inode_bitmap, group}, false));
        must(claim(ext2fs_inode_table_loc(fs_, group), fs_->inode_blocks_per_group, {User::inode_table, group}, false));
    }
    if (ext2fs_has_feature_mmp(&super)) must(claim(super.s_mmp_block, 1, {User::mmp, 0}, false));
}

// The callback of ext2fs_block_iterate3, for a block-mapped inode: its data
// blocks and its indirect blocks alike. It runs inside libext2fs, so it
// stops the walk rather than throw.
int claim_mapped(ext2_filsys, blk64_t *block, e2_blkcnt_t count, blk64_t, int, void *data) {
    auto *walk = static_cast<std::pair<SecondReading *, ext2_ino_t> *>(data);
    // The Hurd's translator block is claimed with the inode's own fields.
    if (count == BLOCK_COUNT_TRANSLATOR) return 0;
    using User = SecondReading::User;
    return walk->first->claim(*block, 1, {User::inode, walk->second}, true) ? 0 : BLOCK_ABORT;
}

void SecondReading::map_extents(ext2_ino_t ino, const ext2_inode &inode) {
    const std::string who = "inode " + std::to_string(ino);
    // The kernel's limit (EXT4_MAX_EXTENT_DEPTH); libext2fs allocates a
    // path by the depth before it reads a node.
    constexpr unsigned MAX_DEPTH = 5;
    const unsigned depth = le16(reinterpret_cast<const unsigned char *>(inode.i_block) + 6);
    if (depth > MAX_DEPTH)
        throw refused(who + " has an extent tree " + std::to_string(depth) + " levels deep, more than " +
                      std::to_string(MAX_DEPTH));
    ext2_extent_handle_t opened = nullptr;
    ext2_inode copy = inode;
    if (errcode_t err = ext2fs_extent_open2(fs_, ino, &copy, &opened))
        throw refused(who + ": cannot read its extent tree: " + because(err));
    std::unique_ptr<ext2_extent_handle, void (*)(ext2_extent_handle_t)> handle(opened, ext2fs_extent_free);
    ext2fs_extent extent;
    for (int op = EXT2_EXTENT_ROOT;; op = EXT2_EXTENT_NEXT) {
        errcode_t err = ext2fs_extent_get(handle.get(), op, &extent);
        if (err == EXT2_ET_EXTENT_NO_NEXT) return;
        if (err != 0) throw refused(who + ": cannot read its extent tree: " + because(err));
        const User user = {User::inode, ino};
        // An index entry comes twice, on the way down and on the way back;
        // the node it points to is claimed before the walk goes down to it.
        if ((extent.e_flags & EXT2_EXTENT_FLAGS_LEAF) == 0) {
            if ((extent.e_flags & EXT2_EXTENT_FLAGS_SECOND_VISIT) == 0 && !claim(extent.e_pblk, 1, user, true))
                throw refused(failure_);
            continue;
        }
        if (extent.e_len == 0) throw refused(who + " has an extent of no blocks");
        if (!claim(extent.e_pblk, extent.e_len, user, true)) throw refused(failure_);
    }
}

// What an in-use inode's blocks are. Inline data and fast symlinks have none
// (ext2fs_inode_has_valid_blocks2 tells a fast symlink as e2fsck does); the
// bad blocks inode lists its blocks with a mode of 0.
void SecondReading::map(ext2_ino_t ino, const ext2_inode &inode, bool bad_blocks) {
    const User user = {User::inode, ino};
    if (!claim(ext2fs_file_acl_block(fs_, &inode), ext2fs_file_acl_block(fs_, &inode) != 0, user, false))
        throw refused(failure_);
    if (fs_->super->s_creator_os == EXT2_OS_HURD &&
        !claim(inode.osd1.hurd1.h_i_translator, inode.osd1.hurd1.h_i_translator != 0, user, false))
        throw refused(failure_);
    if ((inode.i_flags & EXT4_INLINE_DATA_FL) != 0) {
        if (!ext2fs_has_feature_inline_data(fs_->super))
            throw refused("inode " + std::to_string(ino) + " has inline data, a feature the filesystem lacks");
        return;
    }
    ext2_inode copy = inode;
    if (!bad_blocks && !ext2fs_inode_has_valid_blocks2(fs_, &copy)) return;
    if ((inode.i_flags & EXT4_EXTENTS_FL) != 0) return map_extents(ino, inode);
    std::pair<SecondReading *, ext2_ino_t> walk(this, ino);
    errcode_t err = ext2fs_block_iterate3(fs_, ino, BLOCK_FLAG_READ_ONLY, nullptr, claim_mapped, &walk);
    if (!failure_.empty()) throw refused(failure_);
    if (err != 0) throw refused("inode " + std::to_string(ino) + ": cannot read its block map: " + because(err));
}

// The bad blocks inode, read before the inode scan, which would otherwise
// read it itself with no bound on its block map. Its blocks are claimed as
// any inode's; the scan is then given an empty list, so a bad block inside
// an inode table must be refused here.
void SecondReading::bad_blocks() {
    ext2_inode inode;
    if (errcode_t err = ext2fs_read_inode(fs_, EXT2_BAD_INO, &inode))
        throw refused("cannot read its bad blocks inode: " + because(err));
    std::vector<std::pair<blk64_t, blk64_t>> listed;
    listed_ = &listed;
    try {
        map(EXT2_BAD_INO, inode, true);
    } catch (...) {
        listed_ = nullptr;
        throw;
    }
    listed_ = nullptr;
    // Merged into runs apart, each table is met by the last run that
    // begins before its end.
    std::sort(listed.begin(), listed.end());
    std::vector<std::pair<blk64_t, blk64_t>> runs;
    for (const auto &range : listed)
        if (!runs.empty() && range.first <= runs.back().second) {
            runs.back().second = std::max(runs.back().second, range.second);
        } else {
            runs.push_back(range);
        }
    for (dgrp_t group = 0; group < fs_->group_desc_count; group++) {
        const blk64_t table = ext2fs_inode_table_loc(fs_, group), end = table + fs_->inode_blocks_per_group;
        auto after = std::lower_bound(runs.begin(), runs.end(), std::make_pair(end, blk64_t{0}));
        if (after != runs.begin() && std::prev(after)->second > table)
            throw refused("block " + std::to_string(std::max(std::prev(after)->first, table)) +
                          ", in the inode table of group " + std::to_string(group) + ", is in the bad blocks inode");
    }
    ext2_badblocks_list none = nullptr;
    if (errcode_t err = ext2fs_badblocks_list_create(&none, 1)) throw refused(because(err));
    fs_->badblocks = none;
}

// The inodes the superblock names, which are in use whatever their bits
// and fields say.
std::vector<ext2_ino_t> SecondReading::named_inodes() const {
    ext2_super_block &super = *fs_->super;
    const bool quota = ext2fs_has_feature_quota(&super) != 0;
    const std::pair<bool, ext2_ino_t> candidates[] = {
        {ext2fs_has_feature_journal(&super) != 0, super.s_journal_inum},
        {quota, super.s_usr_quota_inum},
        {quota, super.s_grp_quota_inum},
        {quota, super.s_prj_quota_inum},
        {ext2fs_has_feature_orphan_file(&super) != 0, super.s_orphan_file_inum}};
    std::vector<ext2_ino_t> named;
    for (const auto &[present, ino] : candidates)
        if (present && ino != 0) named.push_back(ino);
    std::sort(named.begin(), named.end());
    named.erase(std::unique(named.begin(), named.end()), named.end());
    return named;
}

void SecondReading::read_named(ext2_ino_t ino, std::vector<unsigned char> &buffer) {
    auto *inode = reinterpret_cast<ext2_inode *>(buffer.data());
    const int size = static_cast<int>(buffer.size());
    if (ino > fs_->super->s_inodes_count)
        throw refused("its superblock names inode " + std::to_string(ino) + ", past its last inode " +
                      std::to_string(fs_->super->s_inodes_count));
    if (errcode_t err = ext2fs_read_inode_full(fs_, ino, inode, size))
        throw refused("cannot read inode " + std::to_string(ino) + ": " + because(err));
    map(ino, *inode, false);
}

void SecondReading::inodes() {
    bad_blocks();
    const int size = EXT2_INODE_SIZE(fs_->super);
    // Aligned for struct ext2_inode; an inode may be as large as a block.
    std::vector<unsigned char> buffer((static_cast<size_t>(size) + 7) / 8 * 8);
    const std::vector<ext2_ino_t> named = named_inodes();
    for (ext2_ino_t ino : named) read_named(ino, buffer);

    ext2_inode_scan opened = nullptr;
    if (errcode_t err = ext2fs_open_inode_scan(fs_, 0, &opened))
        throw refused("cannot scan its inodes: " + because(err));
    std::unique_ptr<struct ext2_struct_inode_scan, void (*)(ext2_inode_scan)> scan(opened, ext2fs_close_inode_scan);
    auto *inode = reinterpret_cast<ext2_inode *>(buffer.data());
    const ext2_ino_t first_ino = EXT2_FIRST_INODE(fs_->super);
    for (ext2_ino_t last = 0;;) {
        ext2_ino_t ino = 0;
        errcode_t err = ext2fs_get_next_inode_full(scan.get(), &ino, inode, size);
        const bool bad_checksum = err == EXT2_ET_INODE_CSUM_INVALID || err == EXT2_ET_INODE_IS_GARBAGE;
        if (err != 0 && !bad_checksum)
            throw refused("cannot read its inode tables after inode " + std::to_string(last) + ": " + because(err));
        if (ino == 0) break;
        last = ino;
        if (ino == EXT2_BAD_INO || std::binary_search(named.begin(), named.end(), ino)) continue;
        const bool in_use = ino < first_ino || ext2fs_test_inode_bitmap2(fs_->inode_map, ino) != 0 ||
                            (inode->i_links_count > 0 && inode->i_dtime == 0);
        if (!in_use) continue;
        if (bad_checksum) throw refused("inode " + std::to_string(ino) + " is in use but fails its checksum");
        map(ino, *inode, false);
    }
}

void SecondReading::conclude() const {
    if (found_)
        throw refused("block " + std::to_string(first_) + " is free in the block bitmap but used by " +
                      describe(first_user_));
}

// The stale-signature rule. s_kbytes_written counts what the filesystem's
// writers (the kernel, and libext2fs's tools: mke2fs -d, debugfs) sent to
// its device, superblocks, journal and deleted files included, so what its
// free blocks hold that is not zero cannot come to more than that: all of it
// was written through the filesystem at some time. Far more than that is
// data that some other writer put there, as dd over a partition whose old
// superblock survived: then those blocks are free only by the old
// filesystem's word. Twice the counter, and 16 MiB more, leave room for the
// counter's rounding to KiB, for writes since the kernel last stored it,
// and for the few blocks that partitioning tools and boot loaders write
// before mke2fs. A counter of 0 (never kept, as by tools older than it)
// promises nothing: then only the slack is allowed.
constexpr uint64_t SLACK = uint64_t{16} << 20;

uint64_t nonzero_bytes(const unsigned char *data, size_t count) {
    uint64_t nonzero = 0;
    size_t at = 0;
    for (; at + 8 <= count; at += 8) {
        uint64_t word;
        memcpy(&word, data + at, 8);
        if (word == 0) continue;
        for (int i = 0; i < 8; i++) nonzero += data[at + static_cast<size_t>(i)] != 0;
    }
    for (; at < count; at++) nonzero += data[at] != 0;
    return nonzero;
}

std::string stale_doubt(const Bytes &bytes, const Usage &usage, const ext2_super_block &super,
                        const std::string &name) {
    // KiB over a region that libext2fs accepted: no overflow below 2^53.
    const uint64_t written = std::min<uint64_t>(super.s_kbytes_written, uint64_t{1} << 53) * 1024;
    const uint64_t allowed = std::min<uint64_t>(written, uint64_t{1} << 62) * 2 + SLACK;
    uint64_t free_bytes = 0;
    for (const Range &range : usage.unused) free_bytes += static_cast<uint64_t>(range.length);
    // Free blocks that could not hold more than is allowed need no reading.
    if (free_bytes <= allowed) return "";
    constexpr size_t CHUNK = 1 << 20;
    std::vector<unsigned char> buffer(CHUNK);
    uint64_t nonzero = 0;
    for (const Range &range : usage.unused)
        for (off_t at = range.start; at < range.start + range.length;) {
            const auto count = static_cast<size_t>(std::min<off_t>(CHUNK, range.start + range.length - at));
            read_checked(bytes, at, buffer.data(), count, "a free block");
            nonzero += nonzero_bytes(buffer.data(), count);
            at += static_cast<off_t>(count);
        }
    if (nonzero <= allowed) return "";
    const std::string wrote =
        written == 0 ? "and it kept no count of what it wrote (s_kbytes_written is 0)"
                     : "far more than the " + std::to_string(written) + " bytes it ever wrote (s_kbytes_written)";
    return name + ": its free blocks hold " + std::to_string(nonzero) + " bytes that are not zero, " + wrote +
           ": a stale signature over other data? Add --force to drop them anyway";
}

}  // namespace

Usage ext_usage(const Bytes &bytes, const std::string &name) {
    place = {&bytes, ""};
    Filesystem fs = open_filesystem(bytes, name);
    SecondReading second(fs.get(), name);
    second.metadata();
    second.inodes();
    second.conclude();

    // Runs of free blocks: each from a clear bit to the next set one. With
    // bigalloc both searches go by cluster, so a run is whole clusters.
    const off_t block_size = fs->blocksize;
    const blk64_t blocks = ext2fs_blocks_count(fs->super);
    Usage usage;
    const blk64_t last = blocks - 1;
    for (blk64_t block = fs->super->s_first_data_block; block < blocks;) {
        blk64_t free, used;
        if (ext2fs_find_first_zero_block_bitmap2(fs->block_map, block, last, &free) != 0) break;
        if (ext2fs_find_first_set_block_bitmap2(fs->block_map, free, last, &used) != 0) used = blocks;
        usage.unused.push_back({static_cast<off_t>(free) * block_size, static_cast<off_t>(used - free) * block_size});
        block = used;
    }
    usage.doubt = stale_doubt(bytes, usage, *fs->super, name);
    return usage;
}

}  // namespace img::fs
