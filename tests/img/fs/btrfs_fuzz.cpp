// The btrfs reader on hostile metadata: it refuses, keeps the region whole,
// or finds unused ranges that are sorted, apart, inside the region and clear
// of the first MiB and of every superblock copy; never anything else.
//
// The file-level reader is driven on the same input: every file tree the
// root tree names, walked from its top directory, each inode's attributes,
// extents, name and link target read; and the tree that quorletfs-img ls,
// cat and copy-out read over it, every file's bytes inflated (tree_walk.h).
//
// Every input is read twice: as it is, and with the checksum of every block
// the reader asks for made good, so that mutations reach what lies behind
// the checksums too.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "btrfs.h"
#include "btrfs_files.h"
#include "range_checks.h"
#include "sparse_bytes.h"
#include "tree_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size);

namespace {

// The superblock and tree blocks are read whole, each at least 4 KiB, their
// crc32c over all but their first 32 bytes kept in the first 4.
class ChecksummedBytes : public img::fs::Bytes {
   public:
    explicit ChecksummedBytes(const img::fs::Bytes &bytes) : bytes_(bytes) {}
    off_t length() const override { return bytes_.length(); }
    void read(off_t position, void *buf, size_t count) const override {
        bytes_.read(position, buf, count);
        if (count < 4096) return;
        unsigned char *p = static_cast<unsigned char *>(buf);
        uint32_t c = ~img::fs::crc32c(~0u, p + 32, count - 32);
        for (int i = 0; i < 4; i++) p[i] = static_cast<unsigned char>(c >> (8 * i));
    }

   private:
    const img::fs::Bytes &bytes_;
};

void check(const img::fs::Bytes &bytes) {
    try {
        img::fs::Usage usage = img::fs::btrfs_usage(bytes);
        if (!usage.not_inspected.empty() && !usage.unused.empty()) abort();
        test::check_unused(usage.unused, bytes.length(), off_t{1} << 20);
        for (const img::fs::Range &range : usage.unused)
            for (off_t copy : {off_t{64} << 10, off_t{64} << 20})
                if (range.start < copy + 4096 && copy < range.start + range.length) abort();
    } catch (const img::fs::Refused &) {
    }
}

// Bounded so that a wide tree of many small directories stays quick.
constexpr int MAX_FILES = 2000;

void walk_files(const img::fs::Bytes &bytes) {
    namespace btrfs = img::fs::btrfs;
    try {
        const btrfs::Filesystem fs(bytes);
        std::vector<std::pair<uint64_t, uint64_t>> pending = {{fs.default_subvolume(), 256}};
        for (const btrfs::RootItem &root : fs.roots())
            if (btrfs::holds_files(root.id)) pending.emplace_back(root.id, root.root_dirid);
        std::set<std::pair<uint64_t, uint64_t>> seen;
        for (int files = 0; !pending.empty() && files < MAX_FILES; files++) {
            const auto [tree, ino] = pending.back();
            pending.pop_back();
            if (!seen.insert({tree, ino}).second) continue;
            try {
                const btrfs::Inode inode = fs.inode(tree, ino);
                fs.path(tree, ino);
                if (inode.type == img::fs::FileType::symlink) fs.link_target(tree, ino);
                for (const btrfs::ExtentData &extent : fs.extents(tree, ino)) {
                    const std::optional<img::fs::FileExtent> plain = extent.plain();
                    if (plain && !test::inside(plain->place, bytes.length())) abort();
                }
                if (inode.type == img::fs::FileType::directory)
                    for (const btrfs::Entry &entry : fs.entries(tree, ino))
                        pending.emplace_back(entry.tree, entry.inode);
            } catch (const img::fs::Refused &) {
            }
        }
    } catch (const img::fs::Refused &) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
    test::SparseBytes bytes(input, size);
    check(bytes);
    check(ChecksummedBytes(bytes));
    walk_files(bytes);
    const ChecksummedBytes checksummed(bytes);
    walk_files(checksummed);
    try {
        test::walk_tree(*img::fs::btrfs_tree(checksummed));
    } catch (const img::fs::Refused &) {
    }
    return 0;
}
