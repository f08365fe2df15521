// What this reader relies on, as e2fsprogs' lib/ext2fs/ext2_fs.h and
// ext3_extents.h define it; libext2fs reads it all, through the io_manager
// below, which checks every read against the region.
//   superblock, at byte 1024: s_inodes_count 0x00, s_blocks_count 0x04 (high
//     half 0x150 with 64bit), s_first_data_block 0x14, s_log_block_size
//     0x18, s_magic 0x38 (0xef53), s_rev_level 0x4c, s_inode_size 0x58, the
//     feature sets 0x5c/0x60/0x64;
//   inodes (struct ext2_inode_large): i_mode 0x00, i_uid 0x02 (high half
//     0x78), i_size 0x04 (high half 0x6c), i_mtime 0x10, i_dtime 0x14, i_gid
//     0x18 (high half 0x7a), i_links_count 0x1a, i_blocks 0x1c (high half
//     0x74), i_flags 0x20 (HUGE_FILE_FL 0x40000, EXTENTS_FL 0x80000,
//     INLINE_DATA_FL 0x10000000), the Hurd's translator 0x24, i_block 0x28
//     (60 bytes), i_file_acl 0x68 (high half 0x76), i_extra_isize 0x80,
//     i_mtime_extra 0x88 (nanoseconds << 2 | epoch bits);
//   i_block as 12 direct, an indirect, a double and a triple indirect block
//     number; or, with EXTENTS_FL, an extent tree (eh_magic 0xf30a,
//     eh_entries, eh_max, eh_depth; index entries ei_block, ei_leaf; leaf
//     entries ee_block, ee_len (above 32768 for an unwritten extent),
//     ee_start);
//   directory entries (struct ext2_dir_entry_2): inode, rec_len, name_len,
//     file_type, name; in blocks, or in i_block and the system.data xattr
//     with inline data.
#include "ext_files.h"

#include <sys/sysmacros.h>

// com_err.h declares its functions without C linkage.
extern "C" {
#include <et/com_err.h>
}
#include <ext2fs/ext2fs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>

namespace img::fs {

namespace {

// The filesystem open. libext2fs names a device by a string only, so the
// channel finds its bytes here.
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

// Aligned for struct ext2_inode; an inode may be as large as a block.
struct InodeBuffer {
    explicit InodeBuffer(ext2_filsys fs)
        : size(EXT2_INODE_SIZE(fs->super)), words((static_cast<size_t>(size) + 7) / 8) {}
    ext2_inode *inode() { return reinterpret_cast<ext2_inode *>(words.data()); }
    int size;
    std::vector<uint64_t> words;
};

// The walk of a map: what it reaches, checked against the filesystem's
// blocks and spent from the budget.
class Walk {
   public:
    Walk(ext2_filsys fs, uint64_t number, uint64_t &budget, const ExtFiles &files)
        : fs_(fs), number_(number), budget_(budget), files_(files), blocks_(ext2fs_blocks_count(fs->super)) {}

    void data(uint64_t logical, uint64_t start, uint64_t count, bool unwritten) {
        spend(start, count);
        std::vector<ExtReach::Run> &runs = reach.data;
        if (!runs.empty()) {
            ExtReach::Run &last = runs.back();
            if (last.logical + last.count == logical && last.start + last.count == start &&
                last.unwritten == unwritten) {
                last.count += count;
                return;
            }
        }
        runs.push_back({logical, start, count, unwritten});
    }
    void node(uint64_t block) {
        spend(block, 1);
        reach.nodes.push_back(block);
    }
    // A block of its own fields (xattr, translator): not spent, since
    // inodes may share an xattr block.
    void check(uint64_t start, uint64_t count) {
        const uint64_t first = fs_->super->s_first_data_block;
        if (start >= first && start < blocks_ && count <= blocks_ - start) return;
        const std::string uses =
            count == 1 ? " uses block " + std::to_string(start)
                       : " uses blocks " + std::to_string(start) + " to " + std::to_string(start + (count - 1));
        failure = "inode " + std::to_string(number_) + uses + ", outside the filesystem's blocks " +
                  std::to_string(first) + " to " + std::to_string(blocks_ - 1);
        throw files_.refused(failure);
    }
    [[noreturn]] void fail(const std::string &what) const {
        throw files_.refused("inode " + std::to_string(number_) + what);
    }

    ExtReach reach;
    std::string failure;  // set by a check that failed inside a callback

   private:
    void spend(uint64_t start, uint64_t count) {
        check(start, count);
        if (count > budget_) {
            failure = "its inodes map more blocks than the " + std::to_string(blocks_) + " it has (last inode " +
                      std::to_string(number_) + ")";
            throw files_.refused(failure);
        }
        budget_ -= count;
    }

    ext2_filsys fs_;
    uint64_t number_;
    uint64_t &budget_;
    const ExtFiles &files_;
    const uint64_t blocks_;
};

void walk_extents(ext2_filsys fs, ext2_ino_t ino, const ext2_inode &inode, Walk &walk) {
    // The kernel's limit (EXT4_MAX_EXTENT_DEPTH); libext2fs allocates a
    // path by the depth before it reads a node.
    constexpr unsigned MAX_DEPTH = 5;
    const unsigned depth = le16(reinterpret_cast<const unsigned char *>(inode.i_block) + 6);
    if (depth > MAX_DEPTH)
        walk.fail(" has an extent tree " + std::to_string(depth) + " levels deep, more than " +
                  std::to_string(MAX_DEPTH));
    ext2_extent_handle_t opened = nullptr;
    ext2_inode copy = inode;
    if (errcode_t err = ext2fs_extent_open2(fs, ino, &copy, &opened))
        walk.fail(": cannot read its extent tree: " + ExtFiles::because(err));
    std::unique_ptr<ext2_extent_handle, void (*)(ext2_extent_handle_t)> handle(opened, ext2fs_extent_free);
    ext2fs_extent extent;
    for (int op = EXT2_EXTENT_ROOT;; op = EXT2_EXTENT_NEXT) {
        errcode_t err = ext2fs_extent_get(handle.get(), op, &extent);
        if (err == EXT2_ET_EXTENT_NO_NEXT) return;
        if (err != 0) walk.fail(": cannot read its extent tree: " + ExtFiles::because(err));
        // An index entry comes twice, on the way down and on the way back;
        // the node it points to is counted before the walk goes down to it.
        if ((extent.e_flags & EXT2_EXTENT_FLAGS_LEAF) == 0) {
            if ((extent.e_flags & EXT2_EXTENT_FLAGS_SECOND_VISIT) == 0) walk.node(extent.e_pblk);
            continue;
        }
        if (extent.e_len == 0) walk.fail(" has an extent of no blocks");
        walk.data(extent.e_lblk, extent.e_pblk, extent.e_len, (extent.e_flags & EXT2_EXTENT_FLAGS_UNINIT) != 0);
    }
}

// The callback of ext2fs_block_iterate3, for a block-mapped inode: data
// blocks at a count from 0 on, indirect blocks at negative ones. It runs
// inside libext2fs, so it stops the walk rather than throw.
int walk_block(ext2_filsys, blk64_t *block, e2_blkcnt_t count, blk64_t, int, void *data) {
    auto *walk = static_cast<Walk *>(data);
    // The Hurd's translator block is counted with the inode's own fields.
    if (count == BLOCK_COUNT_TRANSLATOR) return 0;
    try {
        if (count >= 0) {
            walk->data(static_cast<uint64_t>(count), *block, 1, false);
        } else {
            walk->node(*block);
        }
    } catch (const Refused &) {
        return BLOCK_ABORT;
    }
    return 0;
}

}  // namespace

ExtFiles::ExtFiles(const Bytes &bytes, const std::string &name) : name_(name) {
    place = {&bytes, ""};
    check_superblock(bytes, name);
    ext2_filsys fs = nullptr;
    errcode_t err = ext2fs_open2("volume", nullptr, EXT2_FLAG_64BITS, 0, 0, region_manager(), &fs);
    if (err == EXT2_ET_UNSUPP_FEATURE || err == EXT2_ET_RO_UNSUPP_FEATURE)
        throw Refused(name + " has a feature that libext2fs cannot open (" + because(err) + "); nothing was written");
    if (err != 0) throw Refused(name + ": libext2fs cannot open it: " + because(err) + FSCK);
    fs_ = fs;
}

ExtFiles::~ExtFiles() {
    ext2_filsys fs = fs_;
    ext2fs_close_free(&fs);
}

Refused ExtFiles::refused(const std::string &what) const { return Refused(name_ + ": " + what + FSCK); }

std::string ExtFiles::because(long err) {
    if (err == EIO && !place.failure.empty()) return place.failure;
    // Without its table, com_err names libext2fs's codes by number only.
    static const bool named = (initialize_ext2_error_table(), true);
    (void)named;
    return error_message(err);
}

ExtInode ExtFiles::inode(uint64_t number) const {
    if (number == 0 || number > fs_->super->s_inodes_count)
        throw refused("inode " + std::to_string(number) + " is past its last inode " +
                      std::to_string(fs_->super->s_inodes_count));
    InodeBuffer buffer(fs_);
    if (errcode_t err = ext2fs_read_inode_full(fs_, static_cast<ext2_ino_t>(number), buffer.inode(), buffer.size))
        throw refused("cannot read inode " + std::to_string(number) + ": " + because(err));
    const ext2_inode &raw = *buffer.inode();
    ExtInode out;
    out.number = number;
    out.mode = raw.i_mode;
    out.type = type_of_mode(raw.i_mode);
    out.uid = inode_uid(raw);
    out.gid = inode_gid(raw);
    out.links = raw.i_links_count;
    out.size = EXT2_I_SIZE(&raw);
    out.mtime = static_cast<int32_t>(raw.i_mtime);
    out.dtime = raw.i_dtime;
    out.flags = raw.i_flags;
    out.inline_data = (raw.i_flags & EXT4_INLINE_DATA_FL) != 0;
    out.sectors = ext2fs_get_stat_i_blocks(fs_, buffer.inode());
    const auto &large = *reinterpret_cast<const ext2_inode_large *>(buffer.inode());
    if (buffer.size > EXT2_GOOD_OLD_INODE_SIZE &&
        EXT2_GOOD_OLD_INODE_SIZE + size_t{large.i_extra_isize} <= static_cast<size_t>(buffer.size) &&
        large.i_extra_isize >=
            offsetof(ext2_inode_large, i_mtime_extra) + sizeof(large.i_mtime_extra) - EXT2_GOOD_OLD_INODE_SIZE) {
        out.mtime += static_cast<int64_t>(large.i_mtime_extra & EXT4_EPOCH_MASK) << 32;
        out.mtime_nsec = large.i_mtime_extra >> EXT4_EPOCH_BITS;
    }
    return out;
}

ExtReach ExtFiles::reach(uint64_t number, const ext2_inode &inode, uint64_t &budget) const {
    Walk walk(fs_, number, budget, *this);
    if (const blk64_t acl = ext2fs_file_acl_block(fs_, &inode); acl != 0) {
        walk.check(acl, 1);
        walk.reach.xattr = acl;
    }
    if (fs_->super->s_creator_os == EXT2_OS_HURD && inode.osd1.hurd1.h_i_translator != 0) {
        walk.check(inode.osd1.hurd1.h_i_translator, 1);
        walk.reach.nodes.push_back(inode.osd1.hurd1.h_i_translator);
    }
    if ((inode.i_flags & EXT4_INLINE_DATA_FL) != 0) {
        if (!ext2fs_has_feature_inline_data(fs_->super)) walk.fail(" has inline data, a feature the filesystem lacks");
        walk.reach.inline_data = true;
        return walk.reach;
    }
    // Fast symlinks have none (ext2fs_inode_has_valid_blocks2 tells one as
    // e2fsck does); the bad blocks inode lists its blocks with a mode of 0.
    ext2_inode copy = inode;
    if (number != EXT2_BAD_INO && !ext2fs_inode_has_valid_blocks2(fs_, &copy)) return walk.reach;
    const auto ino = static_cast<ext2_ino_t>(number);
    if ((inode.i_flags & EXT4_EXTENTS_FL) != 0) {
        walk_extents(fs_, ino, inode, walk);
        return walk.reach;
    }
    // ext2fs_block_iterate3 reads the inode itself.
    InodeBuffer stored(fs_);
    if (errcode_t err = ext2fs_read_inode(fs_, ino, stored.inode())) walk.fail(": cannot read it: " + because(err));
    if (memcmp(stored.inode()->i_block, inode.i_block, sizeof(inode.i_block)) != 0)
        walk.fail(" changed while it was read");
    errcode_t err = ext2fs_block_iterate3(fs_, ino, BLOCK_FLAG_READ_ONLY, nullptr, walk_block, &walk);
    if (!walk.failure.empty()) throw refused(walk.failure);
    if (err != 0) walk.fail(": cannot read its block map: " + because(err));
    return walk.reach;
}

ExtReach ExtFiles::reach(uint64_t number) const {
    if (number == 0 || number > fs_->super->s_inodes_count)
        throw refused("inode " + std::to_string(number) + " is past its last inode " +
                      std::to_string(fs_->super->s_inodes_count));
    InodeBuffer buffer(fs_);
    if (errcode_t err = ext2fs_read_inode_full(fs_, static_cast<ext2_ino_t>(number), buffer.inode(), buffer.size))
        throw refused("cannot read inode " + std::to_string(number) + ": " + because(err));
    uint64_t budget = ext2fs_blocks_count(fs_->super);
    return reach(number, *buffer.inode(), budget);
}

std::vector<FileExtent> ExtFiles::extents(uint64_t number) const {
    const ExtInode attributes = inode(number);
    const ExtReach reached = reach(number);
    const uint64_t block_size = fs_->blocksize;
    std::vector<FileExtent> out;
    for (const ExtReach::Run &run : reached.data) {
        // Blocks past the size (preallocated beyond it) hold none of it.
        if (run.logical >= (attributes.size + block_size - 1) / block_size) continue;
        const uint64_t offset = run.logical * block_size;
        const uint64_t length = std::min(run.count * block_size, attributes.size - offset);
        out.push_back(
            {offset, {static_cast<off_t>(run.start * block_size), static_cast<off_t>(length)}, run.unwritten});
    }
    std::sort(out.begin(), out.end(), [](const FileExtent &a, const FileExtent &b) { return a.offset < b.offset; });
    return out;
}

std::string ExtFiles::inline_bytes(uint64_t number) const {
    const ExtInode attributes = inode(number);
    const std::string who = "inode " + std::to_string(number);
    if (!attributes.inline_data) throw refused(who + " has no inline data");
    const auto ino = static_cast<ext2_ino_t>(number);
    // What an inode and its xattrs can hold, in-inode and in one block:
    // libext2fs reads no more either.
    size_t stored = 0;
    if (errcode_t err = ext2fs_inline_data_size(fs_, ino, &stored))
        throw refused(who + ": cannot read its inline data: " + because(err));
    if (stored < attributes.size)
        throw refused(who + " holds " + std::to_string(stored) + " bytes inline, fewer than its size " +
                      std::to_string(attributes.size));
    std::vector<char> held(std::max<size_t>(stored, 1));
    if (errcode_t err = ext2fs_inline_data_get(fs_, ino, nullptr, held.data(), &stored))
        throw refused(who + ": cannot read its inline data: " + because(err));
    return std::string(held.data(), static_cast<size_t>(attributes.size));
}

namespace {

struct Listing {
    std::vector<DirectoryEntry> entries;
};

int list_entry(ext2_ino_t, int, ext2_dir_entry *dirent, int, int, char *, void *data) {
    auto *listing = static_cast<Listing *>(data);
    const int length = ext2fs_dirent_name_len(dirent);
    listing->entries.push_back({std::string(dirent->name, static_cast<size_t>(length)), dirent->inode,
                                type_of_entry(static_cast<unsigned>(ext2fs_dirent_file_type(dirent)))});
    return 0;
}

}  // namespace

std::vector<DirectoryEntry> ExtFiles::entries(uint64_t number) const {
    const ExtInode attributes = inode(number);
    if (attributes.type != FileType::directory)
        throw refused("inode " + std::to_string(number) + " is not a directory");
    // The map is walked, bounded, before libext2fs walks it again to read
    // the blocks.
    reach(number);
    Listing listing;
    // libext2fs 1.47.0 calls a directory of blocks corrupt when asked to
    // include inline data.
    const int flags = attributes.inline_data ? DIRENT_FLAG_INCLUDE_INLINE_DATA : 0;
    if (errcode_t err = ext2fs_dir_iterate2(fs_, static_cast<ext2_ino_t>(number), flags, nullptr, list_entry, &listing))
        throw refused("directory inode " + std::to_string(number) + ": cannot read its entries: " + because(err));
    return std::move(listing.entries);
}

std::string ExtFiles::symlink(uint64_t number) const {
    const ExtInode attributes = inode(number);
    if (attributes.type != FileType::symlink)
        throw refused("inode " + std::to_string(number) + " is not a symbolic link");
    const std::string who = "symbolic link inode " + std::to_string(number);
    const uint64_t block_size = fs_->blocksize;
    if (attributes.size >= block_size)
        throw refused(who + " is " + std::to_string(attributes.size) + " bytes long, more than a block");
    const auto size = static_cast<size_t>(attributes.size);
    const auto ino = static_cast<ext2_ino_t>(number);
    if (attributes.inline_data) return inline_bytes(number);
    const ExtReach reached = reach(number);
    if (reached.data.empty()) {
        InodeBuffer buffer(fs_);
        if (errcode_t err = ext2fs_read_inode(fs_, ino, buffer.inode()))
            throw refused("cannot read inode " + std::to_string(number) + ": " + because(err));
        if (size > sizeof(buffer.inode()->i_block)) throw refused(who + " has no block for its target");
        return std::string(reinterpret_cast<const char *>(buffer.inode()->i_block), size);
    }
    const ExtReach::Run &first = reached.data.front();
    if (first.logical != 0 || first.unwritten) throw refused(who + " has no first block");
    std::vector<char> block(block_size);
    if (errcode_t err = io_channel_read_blk64(fs_->io, first.start, 1, block.data()))
        throw refused(who + ": cannot read its block " + std::to_string(first.start) + ": " + because(err));
    return std::string(block.data(), size);
}

}  // namespace img::fs

// -- the tree that quorletfs-img ls, cat and copy-out read -----------------------

namespace img::fs {

namespace {

class ExtTree : public FileTree {
   public:
    ExtTree(const Bytes &bytes, const std::string &name) : bytes_(bytes), files_(bytes, name) {}

    FileId root() const override { return {0, ExtFiles::ROOT}; }

    FileStat stat(FileId file) const override {
        const ExtInode inode = files_.inode(file.inode);
        FileStat out;
        out.mode = inode.mode;
        out.uid = inode.uid;
        out.gid = inode.gid;
        out.links = inode.links;
        out.size = inode.size;
        out.mtime = inode.mtime;
        out.mtime_nsec = inode.mtime_nsec;
        if (LINUX_S_ISCHR(inode.mode) || LINUX_S_ISBLK(inode.mode)) out.rdev = device_number(file.inode);
        return out;
    }

    std::vector<NamedFile> list(FileId directory) const override {
        std::vector<NamedFile> out;
        // Only the first of each is the directory's own: another "." or
        // ".." is a name for the caller to refuse.
        bool dot = false, dot_dot = false;
        for (const DirectoryEntry &entry : files_.entries(directory.inode)) {
            if (entry.name == "." && !dot) {
                dot = true;
                continue;
            }
            if (entry.name == ".." && !dot_dot) {
                dot_dot = true;
                continue;
            }
            out.push_back({entry.name, {0, entry.inode}});
        }
        return out;
    }

    std::string link_target(FileId link) const override { return files_.symlink(link.inode); }

    void read(FileId file, const std::function<void(const char *, size_t)> &out) const override {
        const ExtInode inode = files_.inode(file.inode);
        if (inode.type != FileType::regular)
            throw files_.refused("inode " + std::to_string(file.inode) + " is not a regular file");
        // A block's number in a file has 32 bits, in an extent tree and in
        // a block map alike.
        const uint64_t largest = uint64_t{files_.handle()->blocksize} << 32;
        if (inode.size > largest)
            throw files_.refused("inode " + std::to_string(file.inode) + " has a size of " +
                                 std::to_string(inode.size) + " bytes, more than a file can hold (" +
                                 std::to_string(largest) + ")");
        if (inode.inline_data) {
            const std::string bytes = files_.inline_bytes(file.inode);
            out(bytes.data(), bytes.size());
            return;
        }
        read_extents(
            bytes_, files_.extents(file.inode), inode.size, "a file's extent",
            [&](uint64_t offset) {
                throw files_.refused("inode " + std::to_string(file.inode) + " maps its byte " +
                                     std::to_string(offset) + " twice");
            },
            out);
    }

   private:
    // A device's number, as i_block holds it: the old 16-bit form in its
    // first word, or else the new 32-bit one in its second.
    uint64_t device_number(uint64_t number) const {
        ext2_inode raw;
        if (errcode_t err = ext2fs_read_inode(files_.handle(), static_cast<ext2_ino_t>(number), &raw))
            throw files_.refused("cannot read inode " + std::to_string(number) + ": " + ExtFiles::because(err));
        if (raw.i_block[0] != 0) return makedev((raw.i_block[0] >> 8) & 0xff, raw.i_block[0] & 0xff);
        const uint32_t n = raw.i_block[1];
        return makedev((n & 0xfff00) >> 8, (n & 0xff) | ((n >> 12) & 0xfff00));
    }

    const Bytes &bytes_;
    ExtFiles files_;
};

}  // namespace

std::unique_ptr<FileTree> ext_tree(const Bytes &bytes, const std::string &name) {
    return std::make_unique<ExtTree>(bytes, name);
}

}  // namespace img::fs
