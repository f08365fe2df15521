// What libext2fs reads (e2fsprogs' lib/ext2fs/ext2_fs.h): the superblock at
// byte 1024, its feature flags and state, the group descriptors and the block
// bitmaps (one bit per block, or per cluster with bigalloc, set for a block
// in use). Every read that libext2fs asks for is checked against the region
// here.
//
// Sections: an io_manager that reads the region; opening and refusing; the
// bitmaps.
#include "ext.h"

// com_err.h declares its functions without C linkage.
extern "C" {
#include <et/com_err.h>
}
#include <ext2fs/ext2fs.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>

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
    auto offset = static_cast<off_t>(block) * channel->block_size;
    if (offset < 0 || offset + size > place.bytes->length()) return EXT2_ET_SHORT_READ;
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
    return error_message(err);
}

Filesystem open_filesystem(const std::string &name) {
    ext2_filsys fs = nullptr;
    errcode_t err = ext2fs_open2("volume", nullptr, EXT2_FLAG_64BITS, 0, 0, region_manager(), &fs);
    if (err == EXT2_ET_UNSUPP_FEATURE || err == EXT2_ET_RO_UNSUPP_FEATURE)
        throw Refused(name + " has a feature that libext2fs cannot open (" + because(err) + "); nothing was written");
    if (err != 0) throw Refused(name + ": libext2fs cannot open it: " + because(err) + "; run e2fsck on it first");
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
    if (state != nullptr) throw Refused(name + " " + state + "; run e2fsck on it first");
    return filesystem;
}

}  // namespace

Usage ext_usage(const Bytes &bytes, const std::string &name) {
    place = {&bytes, ""};
    Filesystem fs = open_filesystem(name);
    const off_t block_size = fs->blocksize;
    const blk64_t blocks = ext2fs_blocks_count(fs->super);
    const off_t spans = static_cast<off_t>(blocks) * block_size;
    if (spans > bytes.length())
        throw Refused(name + ": its filesystem (" + std::to_string(spans) + " bytes) is larger than its partition (" +
                      std::to_string(bytes.length()) + " bytes); run e2fsck on it first");
    if (errcode_t err = ext2fs_read_block_bitmap(fs.get()))
        throw Refused(name + ": cannot read its block bitmaps: " + because(err) + "; run e2fsck on it first");
    // Runs of free blocks: each from a clear bit to the next set one. With
    // bigalloc both searches go by cluster, so a run is whole clusters.
    Usage usage;
    const blk64_t last = blocks - 1;
    for (blk64_t block = fs->super->s_first_data_block; block < blocks;) {
        blk64_t free, used;
        if (ext2fs_find_first_zero_block_bitmap2(fs->block_map, block, last, &free) != 0) break;
        if (ext2fs_find_first_set_block_bitmap2(fs->block_map, free, last, &used) != 0) used = blocks;
        usage.unused.push_back({static_cast<off_t>(free) * block_size, static_cast<off_t>(used - free) * block_size});
        block = used;
    }
    return usage;
}

}  // namespace img::fs
