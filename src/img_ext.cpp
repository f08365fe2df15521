// Sections: an io_manager that reads the served file; opening and refusing;
// the bitmaps.
#include "img_ext.h"

// com_err.h declares its functions without C linkage.
extern "C" {
#include <et/com_err.h>
}
#include <ext2fs/ext2fs.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "format.h"
#include "img_served.h"

namespace img {

namespace {

// The filesystem being opened. libext2fs names a device by a string only,
// so the channel finds its volume here; the tool opens one at a time.
struct Place {
    const Volume *volume = nullptr;
    off_t start = 0, length = 0;
    std::string failure;  // why the last read failed, for the message
};
Place place;

io_manager volume_manager();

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
    io->manager = volume_manager();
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
    if (offset < 0 || offset + size > place.length) return EXT2_ET_SHORT_READ;
    try {
        read_served(*place.volume, static_cast<char *>(data), static_cast<size_t>(size), place.start + offset);
    } catch (const Error &error) {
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

io_manager volume_manager() {
    static struct_io_manager manager = [] {
        struct_io_manager m = {};
        m.magic = EXT2_ET_MAGIC_IO_MANAGER;
        m.name = "quorletfs volume";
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
    errcode_t err = ext2fs_open2("volume", nullptr, EXT2_FLAG_64BITS, 0, 0, volume_manager(), &fs);
    if (err == EXT2_ET_UNSUPP_FEATURE || err == EXT2_ET_RO_UNSUPP_FEATURE)
        throw Error(name + " has a feature that libext2fs cannot open (" + because(err) + "); nothing was written");
    if (err != 0) throw Error(name + ": libext2fs cannot open it: " + because(err) + "; run e2fsck on it first");
    Filesystem filesystem(fs);
    const ext2_super_block &super = *fs->super;
    // Opened read-only, libext2fs lets these pass; their bitmaps may mean
    // something it does not know.
    if ((super.s_feature_ro_compat & ~EXT2_LIB_FEATURE_RO_COMPAT_SUPP) != 0)
        throw Error(name + " has a feature that libext2fs cannot open (read-only compatible features " +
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
    if (state != nullptr) throw Error(name + " " + state + "; run e2fsck on it first");
    return filesystem;
}

}  // namespace

off_t find_unused_blocks(const Volume &volume, off_t start, off_t length, const std::string &name,
                         std::vector<bool> &unused) {
    place = {&volume, start, length, ""};
    Filesystem fs = open_filesystem(name);
    const off_t block_size = fs->blocksize;
    const blk64_t blocks = ext2fs_blocks_count(fs->super);
    const blk64_t first = fs->super->s_first_data_block;
    const off_t spans = static_cast<off_t>(blocks) * block_size;
    if (spans > length)
        throw Error(name + ": its filesystem (" + std::to_string(spans) + " bytes) is larger than its partition (" +
                    std::to_string(length) + " bytes); run e2fsck on it first");
    if (errcode_t err = ext2fs_read_block_bitmap(fs.get()))
        throw Error(name + ": cannot read its block bitmaps: " + because(err) + "; run e2fsck on it first");
    // Only the 4096-byte blocks wholly inside the filesystem; one that
    // shares bytes with what lies before or after it is kept.
    const off_t volume_block = store::BLOCK_SIZE;
    for (off_t v = (start + volume_block - 1) / volume_block; (v + 1) * volume_block <= start + spans; v++) {
        off_t from = v * volume_block - start;
        auto low = static_cast<blk64_t>(from / block_size);
        auto high = static_cast<blk64_t>((from + volume_block - 1) / block_size);
        // Blocks before the first data block (the boot sector of a 1 KiB
        // filesystem) are in no bitmap, and kept.
        if (low < first) continue;
        blk64_t used;
        if (ext2fs_find_first_set_block_bitmap2(fs->block_map, low, high, &used) == ENOENT)
            unused[static_cast<size_t>(v)] = true;
    }
    return spans;
}

}  // namespace img
