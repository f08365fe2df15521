// The words the file-level readers share: what a filesystem's own maps say a
// file is (its type, its bytes' places in the region, its directory
// entries). Each format's reader of files (ext_files.h, ...)
// hands these out for one inode or file at a time, bounded as region.h says.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "region.h"

namespace img::fs {

enum class FileType { regular, directory, symlink, other };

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

}  // namespace img::fs
