// The files of an ext2, ext3 or ext4 filesystem as their own maps give them,
// read with libext2fs over a region's bytes: an inode's attributes, the
// places of its bytes (extent trees, indirect blocks), what else its map
// reaches (tree nodes, indirect blocks, its xattr block), a directory's
// entries and a symlink's target. Nothing here reads a bitmap: what it hands
// out is what the inodes say.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "files.h"

struct ext2_inode;
struct struct_ext2_filsys;

namespace img::fs {

// What an inode says of itself.
struct ExtInode {
    uint64_t number = 0;
    FileType type = FileType::other;
    uint32_t mode = 0;  // i_mode, the type bits included
    uint32_t uid = 0, gid = 0;
    uint32_t links = 0;
    uint64_t size = 0;
    int64_t mtime = 0;  // seconds since 1970, the extra epoch bits included
    uint32_t mtime_nsec = 0;
    uint32_t dtime = 0;
    uint32_t flags = 0;        // i_flags
    uint64_t sectors = 0;      // i_blocks, in 512-byte units
    bool inline_data = false;  // its bytes are in the inode: inline_bytes()
};

// Every block an inode's map reaches, in filesystem blocks.
struct ExtReach {
    struct Run {
        uint64_t logical = 0;  // the first block's place in the file
        uint64_t start = 0, count = 0;
        bool unwritten = false;
    };
    std::vector<Run> data;        // by logical block, merged where they follow each other
    std::vector<uint64_t> nodes;  // extent tree nodes below i_block, or indirect blocks
    uint64_t xattr = 0;           // its xattr block, or 0
    bool inline_data = false;     // its bytes are in the inode itself
};

class ExtFiles {
   public:
    static constexpr uint64_t ROOT = 2;

    // Opens, read-only, the filesystem at the start of bytes. Throws
    // Refused, its message beginning with name, for one that is not one,
    // that libext2fs cannot open, or that is larger than its region. One
    // filesystem is open at a time: libext2fs names its device by a string
    // only, and the channel finds its bytes in one place.
    ExtFiles(const Bytes &bytes, const std::string &name);
    ~ExtFiles();
    ExtFiles(const ExtFiles &) = delete;
    ExtFiles &operator=(const ExtFiles &) = delete;

    ExtInode inode(uint64_t number) const;
    // What inode number, as given, maps. budget bounds the blocks it may
    // name, and is spent by them: a map that loops or repeats itself ends
    // with Refused, as does one that reaches past the filesystem's blocks.
    ExtReach reach(uint64_t number, const ext2_inode &inode, uint64_t &budget) const;
    ExtReach reach(uint64_t number) const;
    // The file's bytes, in the region, by offset in the file: holes are left
    // out, and nothing reaches past its size. Empty for inline data.
    std::vector<FileExtent> extents(uint64_t number) const;
    // The bytes of a file, a directory or a symlink whose inode holds them
    // (i_block and the system.data xattr, with inline data), as many as
    // its size.
    std::string inline_bytes(uint64_t number) const;
    // A directory's entries, "." and ".." included, as stored (htree
    // directories and inline ones too).
    std::vector<DirectoryEntry> entries(uint64_t number) const;
    std::string symlink(uint64_t number) const;

    // For the sparsify reader, which reads the bitmaps and inode tables too.
    struct_ext2_filsys *handle() const { return fs_; }
    const std::string &name() const { return name_; }
    // Refused naming the filesystem and saying to run e2fsck.
    Refused refused(const std::string &what) const;
    // Why a libext2fs call failed, read failures of the region named.
    static std::string because(long err);

   private:
    struct_ext2_filsys *fs_ = nullptr;
    std::string name_;
};

}  // namespace img::fs
