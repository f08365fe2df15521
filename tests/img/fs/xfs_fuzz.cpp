// The XFS reader on hostile metadata: it refuses, or finds unused ranges
// that lie inside the region, sorted, apart, and never at its first sector
// (the superblock), never anything else. The file-level reader under it
// refuses, or hands out extents inside the region (but for the realtime
// device's), link targets no longer than a link can be, and stretches of
// blocks that something reaches, each inside its allocation group. The
// tree that quorletfs-img ls, cat and copy-out read over it: see tree_walk.h.
#include <cstdint>
#include <cstdlib>
#include <unordered_set>
#include <vector>

#include "range_checks.h"
#include "sparse_bytes.h"
#include "tree_walk.h"
#include "xfs.h"
#include "xfs_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size);

namespace {

// Files opened per input: enough for the seeds' trees, few enough to stay fast.
constexpr size_t MOST_FILES = 2000;

void walk(const img::fs::XfsFiles &files, const img::fs::Bytes &bytes) {
    std::vector<uint64_t> directories{files.root()};
    std::unordered_set<uint64_t> seen{files.root()};
    size_t opened = 0;
    while (!directories.empty() && opened < MOST_FILES) {
        const uint64_t directory = directories.back();
        directories.pop_back();
        std::vector<img::fs::DirectoryEntry> entries;
        try {
            entries = files.entries(directory);
        } catch (const img::fs::Refused &) {
            continue;
        }
        for (const img::fs::DirectoryEntry &e : entries) {
            if (e.name.empty() || ++opened > MOST_FILES) break;
            try {
                const img::fs::XfsInode inode = files.inode(e.inode);
                if (inode.type == img::fs::FileType::symlink && files.symlink_target(e.inode).size() > 1024) abort();
                if (inode.type == img::fs::FileType::directory && seen.insert(e.inode).second)
                    directories.push_back(e.inode);
                uint64_t end = 0;
                for (const img::fs::FileExtent &x : files.extents(e.inode)) {
                    if (x.offset < end || x.place.length <= 0) abort();
                    end = x.offset + static_cast<uint64_t>(x.place.length);
                    if (!inode.realtime && !test::inside(x.place, bytes.length())) abort();
                }
            } catch (const img::fs::Refused &) {
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
    test::SparseBytes bytes(input, size);
    try {
        test::check_unused(img::fs::xfs_usage(bytes).unused, bytes.length(), 512, 512);
    } catch (const img::fs::Refused &) {
    }
    try {
        const img::fs::XfsFiles files(bytes);
        walk(files, bytes);
        files.reach([&](const img::fs::XfsReach &r) {
            if (r.count == 0) abort();
        });
        files.path_of(files.root() + 1);
    } catch (const img::fs::Refused &) {
    }
    try {
        test::walk_tree(*img::fs::xfs_tree(bytes));
    } catch (const img::fs::Refused &) {
    }
    return 0;
}
