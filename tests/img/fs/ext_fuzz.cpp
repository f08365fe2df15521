// The ext2/3/4 readers on hostile metadata. sparsify's: it refuses, or finds
// unused ranges that lie inside the region, sorted, apart, and never over
// the superblock at byte 1024. The files': every file reachable from the
// root is listed, mapped and, for a symlink, read, each answer inside the
// region or Refused; libext2fs reads everything through them.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <vector>

#include "ext.h"
#include "ext_files.h"
#include "range_checks.h"
#include "sparse_bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size);

namespace {

void walk_files(const img::fs::Bytes &bytes) {
    img::fs::ExtFiles files(bytes, "ext4");
    std::vector<uint64_t> directories{img::fs::ExtFiles::ROOT};
    std::set<uint64_t> seen{img::fs::ExtFiles::ROOT};
    // Enough for every seed; a corrupt tree may name far more.
    constexpr size_t MOST = 256;
    for (size_t at = 0; at < directories.size() && at < MOST; at++)
        for (const img::fs::DirectoryEntry &entry : files.entries(directories[at])) {
            if (!seen.insert(entry.inode).second || seen.size() > MOST) continue;
            try {
                const img::fs::ExtInode inode = files.inode(entry.inode);
                if (inode.type == img::fs::FileType::directory) directories.push_back(entry.inode);
                if (inode.type == img::fs::FileType::symlink && files.symlink(entry.inode).size() != inode.size)
                    abort();
                if (inode.inline_data && files.inline_bytes(entry.inode).size() != inode.size) abort();
                for (const img::fs::FileExtent &extent : files.extents(entry.inode))
                    if (!test::inside(extent.place, bytes.length()) ||
                        extent.offset + static_cast<uint64_t>(extent.place.length) > inode.size)
                        abort();
            } catch (const img::fs::Refused &) {
            }
        }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
    test::SparseBytes bytes(input, size);
    try {
        test::check_unused(img::fs::ext_usage(bytes, "ext4").unused, bytes.length(), 2048, 1024);
    } catch (const img::fs::Refused &) {
    }
    try {
        walk_files(bytes);
    } catch (const img::fs::Refused &) {
    }
    return 0;
}
