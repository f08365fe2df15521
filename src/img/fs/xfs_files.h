// The files of an XFS filesystem (v4 or v5) as its own maps give them: an
// inode's attributes, its data fork's extents, a directory's entries, a
// symlink's target; and, for sparsify, every block that the inode b-trees,
// the inodes they give as in use and the refcount trees reach, read without
// any free-space structure. The structures are listed at the top of
// xfs_files.cpp. Every offset, count, depth and cycle is bounded: anything
// that does not hold together throws Refused.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "files.h"

namespace img::fs {

struct XfsInode {
    uint64_t number = 0;
    FileType type = FileType::other;
    uint32_t mode = 0;  // type and permission bits, as stat's st_mode
    uint32_t uid = 0, gid = 0, links = 0;
    uint64_t size = 0;
    uint64_t blocks = 0;  // of the filesystem, both forks and their b-trees
    int64_t mtime_seconds = 0;
    uint32_t mtime_nanoseconds = 0;
    // The data fork lies on the realtime device: its extents' places are
    // bytes of that device, not of the region.
    bool realtime = false;
};

// A stretch of blocks that something reaches: an inode (inode != 0) or the
// allocation group's own metadata (inode == 0). what says which part of it.
struct XfsReach {
    uint32_t ag = 0, start = 0, count = 0;  // blocks of the allocation group
    uint64_t inode = 0;
    const char *what = "";
};

class XfsFiles {
   public:
    // Reads the superblock; throws Refused for one that it cannot use.
    explicit XfsFiles(const Bytes &bytes);
    ~XfsFiles();
    XfsFiles(const XfsFiles &) = delete;
    XfsFiles &operator=(const XfsFiles &) = delete;

    uint64_t root() const;
    XfsInode inode(uint64_t number) const;
    // The data fork's extents in file order, unwritten ones included.
    std::vector<FileExtent> extents(uint64_t number) const;
    // A directory's entries in the order stored, "." and ".." left out.
    std::vector<DirectoryEntry> entries(uint64_t directory) const;
    std::string symlink_target(uint64_t number) const;
    // A character or block device's number as Linux's stat gives it.
    uint64_t device_number(uint64_t number) const;

    // Whether the inode b-tree gives the inode as in use.
    bool allocated(uint64_t number) const;
    // Hands every stretch that the second reading reaches to take, one
    // allocation group after another: the inode and free-inode b-trees'
    // blocks, every inode chunk, the refcount tree's blocks and its
    // copy-on-write staging extents, and of every inode in use both forks'
    // blocks and their b-trees' blocks. Then walks the directories from the
    // root: every entry must name an inode in use. Refuses (naming the
    // inode) an inode whose forks do not add up to the blocks it counts.
    void reach(const std::function<void(const XfsReach &)> &take) const;
    // The first path found from the root to the inode, or "".
    std::string path_of(uint64_t number) const;

    struct State;

   private:
    std::unique_ptr<State> state_;
};

}  // namespace img::fs
