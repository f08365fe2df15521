// What this reader relies on, as e2fsprogs' lib/ext2fs/ext2_fs.h and
// ext3_extents.h and the kernel's Documentation/filesystems/ext4 define it;
// libext2fs reads it all, through ext_files.cpp's io_manager, which checks
// every read against the region.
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
//   inodes (struct ext2_inode), in the inode tables, s_inodes_per_group to
//     a group and s_inode_size apart: i_mode 0x00, i_dtime 0x14,
//     i_links_count 0x1a, i_blocks 0x1c (high half 0x74), i_flags 0x20
//     (HUGE_FILE_FL 0x40000, EXTENTS_FL 0x80000, INLINE_DATA_FL
//     0x10000000), the Hurd's translator 0x24, i_block 0x28 (60 bytes),
//     i_file_acl 0x68 (high half 0x76), i_checksum_lo 0x7c (high half
//     0x82, metadata_csum); the rest as ext_files.cpp reads it;
//   i_block as 12 direct, an indirect, a double and a triple indirect block
//     number, each indirect block an array of 32-bit block numbers; or, with
//     EXTENTS_FL, an extent tree: a header (eh_magic 0xf30a, eh_entries,
//     eh_max, eh_depth) and entries, index ones (ei_block, ei_leaf,
//     ei_leaf_hi) above leaf ones (ee_block, ee_len, ee_start_hi, ee_start),
//     in i_block and in blocks of their own.
//
// Sections: what must hold before the bitmaps are read; the second reading,
// of what uses each block; the stale-signature rule; the bitmaps' free runs.
#include "ext.h"

#include <ext2fs/ext2fs.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include "ext_files.h"

namespace img::fs {

namespace {

constexpr const char *FSCK = "; run e2fsck on it first";

// What must hold before the bitmaps are read: libext2fs opened it (ext_files
// checks the superblock against the region first), with nothing it does not
// know, and cleanly.
void check_filesystem(const ExtFiles &files) {
    ext2_filsys fs = files.handle();
    const std::string &name = files.name();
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
        throw Refused(name + ": cannot read its bitmaps: " + ExtFiles::because(err) + FSCK);
    // Every bitmap and inode table inside the filesystem, none on another
    // or on a superblock: what the second reading starts from.
    if (errcode_t err = ext2fs_check_desc(fs))
        throw Refused(name + ": its group descriptors do not hold together: " + ExtFiles::because(err) + FSCK);
}

// The second reading: every block that something uses, found from the
// superblock, the group descriptors and the inodes, never from the block
// bitmaps, and checked against them. A block that this reading finds in use
// but the bitmaps call free refuses the filesystem; a block that the bitmaps
// call used and nothing uses (what e2fsck would call lost) is kept.
//
// Every slot of every inode table is read, whatever the descriptors' flags
// (INODE_UNINIT) and counters (bg_itable_unused) say, since a descriptor
// put back as mke2fs left it says a group holds no inode. Which inodes are
// in use, in the slots the descriptors call in use: those the inode bitmap
// marks, the reserved ones below s_first_ino, those the superblock names
// (journal, quotas, orphan file), and any other whose own fields say so
// (i_links_count above 0 and no i_dtime), so that a clear bit in the inode
// bitmap cannot hide a file. A deleted inode keeps its mode, and debugfs's
// rm its block map, so the mode alone would count the dead. Each must map
// as many blocks as its i_blocks counts. In the slots the descriptors call
// unused an inode whose fields say it is in use may be a reused disk's old
// one, left there by a table the kernel initialises lazily: its blocks are
// kept, whatever the bitmaps say, and it is named in the report. Then the
// directories, walked from the root, must name inodes in use only.
class SecondReading {
   public:
    explicit SecondReading(const ExtFiles &files)
        : files_(files),
          fs_(files.handle()),
          blocks_(ext2fs_blocks_count(fs_->super)),
          budget_(blocks_),
          old_budget_(blocks_),
          status_(size_t{fs_->super->s_inodes_count} + 1, UNUSED_SLOT) {}

    void metadata();
    void inodes();
    // Throws Refused for the lowest-numbered block that the bitmaps call
    // free and something uses.
    void conclude() const;
    void directories();
    // Blocks to keep whatever the bitmaps say, [start, end), sorted.
    std::vector<std::pair<blk64_t, blk64_t>> kept() const;
    // The inodes of slots called unused that look in use, for the report.
    std::string old_inodes() const;

   private:
    // Who uses a block, for the message.
    struct User {
        enum Kind { superblock, descriptors, block_bitmap, inode_bitmap, inode_table, mmp, inode } kind;
        uint64_t number = 0;  // the group, or the inode
    };
    // What the directory walk may find of an inode.
    enum Status : uint8_t { UNUSED_SLOT, FREE_IN_BITMAP, NO_LINKS, IN_USE, DIRECTORY };

    // Marks blocks [start, start + count) as used by user. False, with
    // failure_ set, when they lie outside the filesystem.
    bool claim(blk64_t start, blk64_t count, User user);
    void claim_reach(const ExtReach &reach, ext2_ino_t ino);
    void map(ext2_ino_t ino, const ext2_inode &inode);
    void keep_old(ext2_ino_t ino, const ext2_inode &inode);
    void bad_blocks();
    std::vector<ext2_ino_t> named_inodes() const;
    void read_named(ext2_ino_t ino, std::vector<unsigned char> &buffer);
    bool slot_in_use(ext2_ino_t ino) const;
    void note(ext2_ino_t ino, const ext2_inode &inode, bool slot_in_use);
    Refused refused(const std::string &what) const { return files_.refused(what); }
    static std::string describe(User user);

    const ExtFiles &files_;
    ext2_filsys fs_;
    const blk64_t blocks_;
    // A file system's block maps together name each of its blocks at most
    // once (ext4 shares none between files; xattr blocks are not counted
    // here), so more than it has ends the reading: a block map that loops
    // or repeats itself, which would otherwise take as long as it likes.
    // The old inodes of unused slots, another filesystem's, have their own.
    uint64_t budget_, old_budget_;
    std::string failure_;
    bool found_ = false;  // a disagreement
    blk64_t first_ = 0;
    User first_user_ = {User::superblock, 0};
    std::vector<uint8_t> status_;  // by inode number
    std::vector<std::pair<blk64_t, blk64_t>> kept_;
    std::vector<ext2_ino_t> old_;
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

bool SecondReading::claim(blk64_t start, blk64_t count, User user) {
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
            throw refused("cannot place the superblock of group " + std::to_string(group) + ": " +
                          ExtFiles::because(err));
        // Group 0's superblock lies in block 0 with blocks of 2 KiB or more.
        if (superblock != 0 || group == 0) must(claim(superblock, 1, {User::superblock, group}));
        if (old_start != 0)
            must(claim(old_start, std::min(old_descriptors, blocks_ - std::min(old_start, blocks_)),
                       {User::descriptors, group}));
        if (new_start != 0) must(claim(new_start, 1, {User::descriptors, group}));
        must(claim(ext2fs_block_bitmap_loc(fs_, group), 1, {User::block_bitmap, group}));
        must(claim(ext2fs_inode_bitmap_loc(fs_, group), 1, {User::inode_bitmap, group}));
        must(claim(ext2fs_inode_table_loc(fs_, group), fs_->inode_blocks_per_group, {User::inode_table, group}));
    }
    if (ext2fs_has_feature_mmp(&super)) must(claim(super.s_mmp_block, 1, {User::mmp, 0}));
}

void SecondReading::claim_reach(const ExtReach &reach, ext2_ino_t ino) {
    const User user = {User::inode, ino};
    auto must = [this](bool claimed) {
        if (!claimed) throw refused(failure_);
    };
    must(claim(reach.xattr, reach.xattr != 0, user));
    for (blk64_t node : reach.nodes) must(claim(node, 1, user));
    for (const ExtReach::Run &run : reach.data) must(claim(run.start, run.count, user));
}

// How many 512-byte sectors an inode that maps what it reaches counts in
// i_blocks, as e2fsck counts them: with bigalloc, a cluster once for the
// data blocks that follow each other in it, and once for each tree node and
// the xattr block; the resize inode a cluster for each block.
uint64_t sectors_of(ext2_filsys fs, ext2_ino_t ino, const ExtReach &reach) {
    const int bits = ino == EXT2_RESIZE_INO ? 0 : fs->cluster_ratio_bits;
    uint64_t clusters = reach.nodes.size() + (reach.xattr != 0 ? 1 : 0);
    uint64_t previous = UINT64_MAX;  // the cluster of the last data block
    for (const ExtReach::Run &run : reach.data) {
        const uint64_t first = run.start >> bits, last = (run.start + run.count - 1) >> bits;
        clusters += last - first + 1 - (first == previous ? 1 : 0);
        previous = last;
    }
    return clusters * (EXT2_CLUSTER_SIZE(fs->super) / 512);
}

// What an in-use inode's blocks are.
void SecondReading::map(ext2_ino_t ino, const ext2_inode &inode) {
    const ExtReach reach = files_.reach(ino, inode, budget_);
    claim_reach(reach, ino);
    ext2_inode copy = inode;
    const uint64_t counted = ext2fs_get_stat_i_blocks(fs_, &copy), mapped = sectors_of(fs_, ino, reach);
    if (counted != mapped)
        throw refused("inode " + std::to_string(ino) + " counts " + std::to_string(counted) +
                      " sectors in i_blocks but maps " + std::to_string(mapped));
}

// An inode in a slot the descriptors call unused that looks in use: its
// blocks are kept, each whole cluster, whatever the bitmaps say.
void SecondReading::keep_old(ext2_ino_t ino, const ext2_inode &inode) {
    ExtReach reach;
    try {
        reach = files_.reach(ino, inode, old_budget_);
    } catch (const Refused &refusal) {
        throw refused("inode " + std::to_string(ino) +
                      ", in a slot its group descriptors call unused, looks in use, but its blocks cannot be "
                      "known: " +
                      refusal.what());
    }
    const blk64_t mask = EXT2FS_CLUSTER_MASK(fs_);
    auto keep = [&](blk64_t start, blk64_t count) {
        if (count != 0) kept_.emplace_back(start & ~mask, ((start + count - 1) | mask) + 1);
    };
    keep(reach.xattr, reach.xattr != 0);
    for (blk64_t node : reach.nodes) keep(node, 1);
    for (const ExtReach::Run &run : reach.data) keep(run.start, run.count);
    old_.push_back(ino);
}

// The bad blocks inode, read apart: a bad block inside an inode table must
// be refused, since the tables are read whole.
void SecondReading::bad_blocks() {
    ext2_inode inode;
    if (errcode_t err = ext2fs_read_inode(fs_, EXT2_BAD_INO, &inode))
        throw refused("cannot read its bad blocks inode: " + ExtFiles::because(err));
    const ExtReach reach = files_.reach(EXT2_BAD_INO, inode, budget_);
    claim_reach(reach, EXT2_BAD_INO);
    // Merged into runs apart, each table is met by the last run that
    // begins before its end.
    std::vector<std::pair<blk64_t, blk64_t>> listed;
    for (const ExtReach::Run &run : reach.data) listed.emplace_back(run.start, run.start + run.count);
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
        throw refused("cannot read inode " + std::to_string(ino) + ": " + ExtFiles::because(err));
    map(ino, *inode);
}

// Whether the descriptors call an inode's slot in use: without checksums of
// the descriptors the kernel reads neither INODE_UNINIT nor
// bg_itable_unused.
bool SecondReading::slot_in_use(ext2_ino_t ino) const {
    if (!ext2fs_has_group_desc_csum(fs_)) return true;
    const uint32_t per_group = fs_->super->s_inodes_per_group;
    const dgrp_t group = (ino - 1) / per_group;
    if (ext2fs_bg_flags_test(fs_, group, EXT2_BG_INODE_UNINIT)) return false;
    const uint32_t unused = ext2fs_bg_itable_unused(fs_, group);
    return (ino - 1) % per_group < per_group - std::min(unused, per_group);
}

void SecondReading::note(ext2_ino_t ino, const ext2_inode &inode, bool slot_in_use) {
    Status status = IN_USE;
    if (!slot_in_use) {
        status = UNUSED_SLOT;
    } else if (ext2fs_test_inode_bitmap2(fs_->inode_map, ino) == 0) {
        status = FREE_IN_BITMAP;
    } else if (inode.i_links_count == 0) {
        status = NO_LINKS;
    } else if (LINUX_S_ISDIR(inode.i_mode)) {
        status = DIRECTORY;
    }
    status_[ino] = status;
}

void SecondReading::inodes() {
    bad_blocks();
    const int size = EXT2_INODE_SIZE(fs_->super);
    // Aligned for struct ext2_inode; an inode may be as large as a block.
    std::vector<unsigned char> buffer((static_cast<size_t>(size) + 7) / 8 * 8);
    const std::vector<ext2_ino_t> named = named_inodes();
    for (ext2_ino_t ino : named) read_named(ino, buffer);

    auto *inode = reinterpret_cast<ext2_inode *>(buffer.data());
    const ext2_ino_t first_ino = EXT2_FIRST_INODE(fs_->super);
    const uint32_t per_group = fs_->super->s_inodes_per_group;
    const ext2_ino_t last = fs_->super->s_inodes_count;
    const unsigned block_size = fs_->blocksize;
    // A table is read a MiB at a time: no table is read past what it holds
    // (ext2fs_check_desc placed each inside the filesystem).
    const blk64_t chunk = std::max<blk64_t>(1, (1 << 20) / block_size);
    std::vector<unsigned char> table(static_cast<size_t>(chunk) * block_size);
    for (dgrp_t group = 0; group < fs_->group_desc_count; group++) {
        const blk64_t start = ext2fs_inode_table_loc(fs_, group);
        const uint64_t group_first = uint64_t{group} * per_group + 1;
        for (blk64_t at = 0; at < fs_->inode_blocks_per_group; at += chunk) {
            const blk64_t count = std::min<blk64_t>(chunk, fs_->inode_blocks_per_group - at);
            if (errcode_t err = io_channel_read_blk64(fs_->io, start + at, static_cast<int>(count), table.data()))
                throw refused("cannot read the inode table of group " + std::to_string(group) + ": " +
                              ExtFiles::because(err));
            const uint64_t slots = count * block_size / static_cast<unsigned>(size);
            const uint64_t slot_first = at * block_size / static_cast<unsigned>(size);
            for (uint64_t slot = 0; slot < slots && slot_first + slot < per_group; slot++) {
                const uint64_t number = group_first + slot_first + slot;
                if (number > last) break;
                const auto ino = static_cast<ext2_ino_t>(number);
                memcpy(buffer.data(), table.data() + slot * static_cast<unsigned>(size), static_cast<size_t>(size));
                const bool called_in_use = slot_in_use(ino);
                note(ino, *inode, called_in_use);
                if (ino == EXT2_BAD_INO || std::binary_search(named.begin(), named.end(), ino)) continue;
                const bool bit = called_in_use && ext2fs_test_inode_bitmap2(fs_->inode_map, ino) != 0;
                const bool fields = inode->i_links_count > 0 && inode->i_dtime == 0;
                if (!(bit || fields || (called_in_use && ino < first_ino))) continue;
                const bool checksum =
                    ext2fs_inode_csum_verify(fs_, ino, reinterpret_cast<ext2_inode_large *>(buffer.data())) != 0;
                if (called_in_use) {
                    if (!checksum) throw refused("inode " + std::to_string(ino) + " is in use but fails its checksum");
                    map(ino, *inode);
                } else if (checksum) {
                    // One that fails its checksum is no inode of this filesystem.
                    keep_old(ino, *inode);
                }
            }
        }
    }
}

void SecondReading::conclude() const {
    if (found_)
        throw refused("block " + std::to_string(first_) + " is free in the block bitmap but used by " +
                      describe(first_user_));
}

// The tree from the root, each directory once: a hard link to one, or a
// cycle, is not walked again.
void SecondReading::directories() {
    struct Directory {
        uint64_t ino;
        size_t parent;  // in walked, or SIZE_MAX for the root
        std::string name;
    };
    std::vector<Directory> walked;
    std::vector<bool> seen(status_.size(), false);
    auto path = [&walked](size_t at, const std::string &name) {
        std::string out = "/" + name;
        for (; at != SIZE_MAX && walked[at].parent != SIZE_MAX; at = walked[at].parent)
            out = "/" + walked[at].name + out;
        return out;
    };
    auto check = [&](uint64_t ino, const std::string &where) {
        const char *why = nullptr;
        if (ino == 0 || ino >= status_.size()) {
            why = "past its last inode";
        } else if (status_[ino] == UNUSED_SLOT) {
            why = "in a slot its group descriptors call unused";
        } else if (status_[ino] == FREE_IN_BITMAP) {
            why = "free in the inode bitmap";
        } else if (status_[ino] == NO_LINKS) {
            why = "with no links";
        }
        if (why != nullptr)
            throw refused("the directory entry " + where + " names inode " + std::to_string(ino) + ", " + why);
    };
    check(ExtFiles::ROOT, "/");
    if (status_[ExtFiles::ROOT] != DIRECTORY) throw refused("its root, inode 2, is not a directory");
    walked.push_back({ExtFiles::ROOT, SIZE_MAX, ""});
    seen[ExtFiles::ROOT] = true;
    for (size_t at = 0; at < walked.size(); at++) {
        const uint64_t dir = walked[at].ino;
        for (const DirectoryEntry &entry : files_.entries(dir)) {
            check(entry.inode, path(at, entry.name));
            if (status_[entry.inode] != DIRECTORY || seen[entry.inode]) continue;
            seen[entry.inode] = true;
            walked.push_back({entry.inode, at, entry.name});
        }
    }
}

std::vector<std::pair<blk64_t, blk64_t>> SecondReading::kept() const {
    std::vector<std::pair<blk64_t, blk64_t>> kept = kept_;
    std::sort(kept.begin(), kept.end());
    return kept;
}

std::string SecondReading::old_inodes() const {
    if (old_.empty()) return "";
    std::string listed;
    constexpr size_t SHOWN = 5;
    for (size_t i = 0; i < old_.size() && i < SHOWN; i++) listed += (i == 0 ? "" : ", ") + std::to_string(old_[i]);
    if (old_.size() > SHOWN) listed += " and " + std::to_string(old_.size() - SHOWN) + " others";
    const bool one = old_.size() == 1;
    return files_.name() + (one ? ": inode " : ": inodes ") + listed +
           (one ? " in an inode table slot that its group descriptors call unused looks"
                : " in inode table slots that its group descriptors call unused look") +
           " in use (a lazily initialised table's old inodes?): " + (one ? "its" : "their") + " blocks are kept";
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
    ExtFiles files(bytes, name);
    check_filesystem(files);
    ext2_filsys fs = files.handle();
    SecondReading second(files);
    second.metadata();
    second.inodes();
    second.conclude();
    second.directories();

    // Runs of free blocks: each from a clear bit to the next set one, less
    // the blocks that old inodes keep. With bigalloc both searches go by
    // cluster, so a run is whole clusters.
    const off_t block_size = fs->blocksize;
    const blk64_t blocks = ext2fs_blocks_count(fs->super);
    const std::vector<std::pair<blk64_t, blk64_t>> kept = second.kept();
    Usage usage;
    auto add = [&usage, block_size](blk64_t from, blk64_t to) {
        if (from < to)
            usage.unused.push_back({static_cast<off_t>(from) * block_size, static_cast<off_t>(to - from) * block_size});
    };
    const blk64_t last = blocks - 1;
    auto next_kept = kept.begin();
    for (blk64_t block = fs->super->s_first_data_block; block < blocks;) {
        blk64_t free, used;
        if (ext2fs_find_first_zero_block_bitmap2(fs->block_map, block, last, &free) != 0) break;
        if (ext2fs_find_first_set_block_bitmap2(fs->block_map, free, last, &used) != 0) used = blocks;
        while (next_kept != kept.end() && next_kept->second <= free) ++next_kept;
        blk64_t at = free;
        for (auto k = next_kept; k != kept.end() && k->first < used; ++k) {
            add(at, std::max(at, k->first));
            at = std::max(at, k->second);
        }
        add(at, used);
        block = used;
    }
    usage.not_inspected = second.old_inodes();
    usage.doubt = stale_doubt(bytes, usage, *fs->super, name);
    return usage;
}

}  // namespace img::fs
