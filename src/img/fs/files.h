// The words the file-level readers share: what a filesystem's own maps say a
// file is (its type, its bytes' places in the region, its directory
// entries). Each format's reader of files (ext_files.h, xfs_files.h, ...)
// hands these out for one inode or file at a time, bounded as region.h says.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "region.h"

namespace img::fs {

enum class FileType { regular, directory, symlink, other };

// A file's type from the S_IFMT bits of its mode, the same in every format
// here.
FileType type_of_mode(uint32_t mode);
// The type that a directory entry gives: 1 regular, 2 directory, 7 symbolic
// link, as ext2/3/4, btrfs and XFS number them.
FileType type_of_entry(unsigned type);

// One stretch of a file: length bytes from offset in the file lie at
// place in the region. An unwritten (preallocated) extent reads as zeros but
// its blocks are the file's all the same.
struct FileExtent {
    uint64_t offset = 0;
    Range place;
    bool unwritten = false;
};

// One name in a directory and the inode (or, for FAT, the entry's own
// position) it names.
struct DirectoryEntry {
    std::string name;
    uint64_t inode = 0;
    FileType type = FileType::other;
};

// A file of one filesystem: its inode, and for btrfs the tree (subvolume)
// that holds it; 0 where a format has one tree.
struct FileId {
    uint64_t tree = 0, inode = 0;
    auto operator<=>(const FileId &) const = default;
};

// What ls -l shows of a file, as Linux's stat gives it: mode holds the type
// bits (S_IFREG, ...) and the permission and set-id bits.
struct FileStat {
    uint32_t mode = 0, uid = 0, gid = 0;
    uint64_t links = 0, size = 0, rdev = 0;
    int64_t mtime = 0;  // seconds since 1970
    uint32_t mtime_nsec = 0;
};

struct NamedFile {
    std::string name;
    FileId id;
};

// One filesystem's files, read-only, as the commands that take files out
// of a volume see them whatever the format. Every call bounds what it
// reads and throws Refused for metadata that does not hold together.
class FileTree {
   public:
    virtual ~FileTree() = default;
    virtual FileId root() const = 0;
    virtual FileStat stat(FileId file) const = 0;
    // A directory's entries, without "." and "..", in the order stored.
    virtual std::vector<NamedFile> list(FileId directory) const = 0;
    virtual std::string link_target(FileId link) const = 0;
    // Hands out a regular file's bytes in order, in pieces, stat().size of
    // them in all, holes and unwritten extents as zeros.
    virtual void read(FileId file, const std::function<void(const char *, size_t)> &out) const = 0;
};

// Pieces of a file handed out at a time.
inline constexpr size_t FILE_PIECE = 1 << 20;

// Hands out the size bytes of a file whose bytes lie at extents, in order of
// their offsets: what no extent covers and unwritten extents as zeros,
// nothing past size. Calls twice(offset), which throws, for an extent that
// begins before the one before it ends; what names the extents where one
// lies outside the region.
void read_extents(const Bytes &bytes, const std::vector<FileExtent> &extents, uint64_t size, const char *what,
                  const std::function<void(uint64_t offset)> &twice,
                  const std::function<void(const char *, size_t)> &out);

// The trees of the formats that can be read file by file, over bytes that
// the caller keeps; name is the region's, for messages.
std::unique_ptr<FileTree> ext_tree(const Bytes &bytes, const std::string &name);
std::unique_ptr<FileTree> vfat_tree(const Bytes &bytes);
std::unique_ptr<FileTree> btrfs_tree(const Bytes &bytes);
std::unique_ptr<FileTree> xfs_tree(const Bytes &bytes);

}  // namespace img::fs
