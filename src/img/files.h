// quorletfs-img ls, cat and copy-out: the files of the filesystems inside a
// volume (or a raw image), read through the file-level readers of img/fs
// without mounting anything. What the three commands share: the volume and
// its regions on the command line, a region's filesystem opened by its type,
// a path looked up from its root, and a walk of a tree that bounds its depth
// and refuses a directory met twice.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "img/fs/files.h"
#include "img/options.h"
#include "img/reader.h"
#include "img/regions.h"

namespace img {

// The options of a volume that the three commands share: -f FORMAT and
// -U, as LongOption codes 'f' and 'U'.
struct VolumeArguments {
    bool raw = false;
    bool force_share = false;
};

// Takes -f and -U for the shared options; false for any other code.
bool volume_option(int code, const std::string &value, VolumeArguments &args, const std::string &command);

// The volume's files that the operands name, split off the front of the
// operands: INDEX DATA, or one IMAGE with -f raw. Throws an Error when too
// few are left.
std::vector<std::string> volume_paths(const VolumeArguments &args, std::vector<std::string> &operands,
                                      const std::string &command);

// "REGION:PATH" taken apart: the region as sparsify's table names it ("1",
// "vg0/root"), or "" for a disk that is one filesystem (a PATH that begins
// with '/'); the path's names, "." and ".." resolved within the tree.
struct FilePath {
    std::string region;
    std::vector<std::string> names;
    std::string shown() const;  // "1:/etc/passwd", "/etc"
};
FilePath parse_file_path(const std::string &operand);

// A file found in a tree: where it is, what it is, and (for a symlink) its
// target.
struct FoundFile {
    std::string name;  // the last name of its path, "" for the root
    std::string path;  // from the root of its filesystem: "/etc/passwd", "/"
    fs::FileId id;
    fs::FileStat stat;
    std::string target;
};

// The volume opened under the lock rule of info (a shared lock, or none with
// -U), its regions found, and one region's tree open at a time: the ext
// reader reads one filesystem at a time.
class VolumeFiles {
   public:
    VolumeFiles(const VolumeArguments &args, const std::vector<std::string> &paths);

    const Source &source() const { return source_; }
    const FoundRegions &regions() const { return regions_; }
    // The tree of the region path names; throws an Error for a region that
    // is not there, has no filesystem that can be read file by file, or
    // whose filesystem is refused.
    const fs::FileTree &tree(const FilePath &path);
    // The file path names, its symbolic links not followed; throws an Error
    // where a name is missing or a directory on the way is none.
    FoundFile find(const FilePath &path);

   private:
    Source source_;
    RegionBytes disk_;
    FoundRegions regions_;
    std::string open_region_;
    std::unique_ptr<PieceBytes> bytes_;
    std::unique_ptr<fs::FileTree> tree_;
};

// Why a name read from a directory cannot be a name of a file here, or "":
// empty, ".", "..", or holding '/', NUL or a control character.
std::string bad_name(const std::string &name);

// A name as messages show it: control characters as \xNN.
std::string shown_name(const std::string &name);

// What a walk tells: each directory's entries (sorted by name, stat read,
// targets of symbolic links read), and each failure, which skips what it
// concerns.
struct WalkVisitor {
    std::function<void(const FoundFile &directory, const std::vector<FoundFile> &entries)> listing;
    std::function<void(const std::string &what)> failure;
    // Whether to walk into a subdirectory; null for every one.
    std::function<bool(const FoundFile &directory)> descend;
};

// Walks from start, a directory (failures name paths from the root of its
// filesystem, for the caller to put its region before): its entries, and with recursive those of
// every directory below, each directory's entries told before those of its
// subdirectories. A directory met a second time (a cycle, or a hard link to
// a directory), one more than MAX_DEPTH deep, a bad name and a file whose
// metadata is refused are each told as a failure and skipped.
void walk(const fs::FileTree &tree, const FoundFile &start, bool recursive, const WalkVisitor &visitor);

inline constexpr int MAX_DEPTH = 2048;

// "a regular file", "a directory", "a character device", ... for mode.
const char *type_phrase(uint32_t mode);

}  // namespace img
