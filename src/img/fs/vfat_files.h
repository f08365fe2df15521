// The files of a FAT12/16/32 filesystem, read from its directories and its
// FAT alone: each directory's entries (every slot checked as fsck.fat checks
// it), each file's cluster chain as extents. vfat.cpp lays out the on-disk
// structures; every refusal here begins "vfat: " and names the path.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "files.h"

namespace img::fs {

// Where the parts of a FAT filesystem lie, from its boot sector.
struct VfatLayout {
    int bits = 0;  // of a FAT entry: 12, 16 or 32
    uint64_t cluster_bytes = 0;
    uint64_t fat_start = 0, fat_bytes = 0;  // the first copy, and the size of each
    unsigned fats = 0;
    uint64_t root_start = 0, root_entries = 0;  // FAT12/16's fixed root directory
    uint32_t root_cluster = 0;                  // FAT32's root directory
    uint64_t data_start = 0;                    // cluster 2
    uint32_t clusters = 0;                      // numbered 2 to clusters + 1
    uint32_t bad = 0;                           // a bad cluster's entry; above it, the end of a chain

    bool is_cluster(uint64_t n) const { return n >= 2 && n < uint64_t{clusters} + 2; }
    off_t cluster_at(uint32_t n) const { return static_cast<off_t>(data_start + (n - 2) * cluster_bytes); }
    // The bytes of each copy of the FAT that hold the clusters' entries.
    uint64_t fat_entry_bytes() const { return ((uint64_t{clusters} + 2) * static_cast<uint64_t>(bits) + 7) / 8; }
};

// Reads the boot sector; throws Refused where it does not hold together.
VfatLayout vfat_layout(const Bytes &bytes);

// One file or directory, as its directory entry says.
struct VfatFile {
    // The long name, or the short name (with the case its entry's NT bits
    // give) where there is none; inode is the byte of its short entry in
    // the region, 0 for the root directory.
    DirectoryEntry entry;
    std::string path;  // from the root: "/", "/dir/a file"
    std::string short_name;
    unsigned char attributes = 0;  // 0x01 read-only, 0x02 hidden, 0x04 system, 0x10 directory, 0x20 archive
    uint32_t first_cluster = 0;    // 0 for none: an empty file, or FAT12/16's fixed root directory
    uint64_t size = 0;             // as stored: a directory's is 0
    // Its last write, seconds since 1970 of the date and time it stores:
    // a local time of a zone that FAT does not record.
    int64_t mtime = 0;
};

// A FAT filesystem whose boot sector and FAT (every copy the same) hold
// together. Every read is bounded by the region, every chain by its file's
// size or a directory's 65536 entries, and loops refuse.
class VfatFiles {
   public:
    // Reads the first copy of the FAT (layout.fat_entry_bytes() of it) and
    // compares every other copy with it.
    VfatFiles(const Bytes &bytes, const VfatLayout &layout);

    const VfatLayout &layout() const { return layout_; }
    VfatFile root() const;
    // The entries of a directory, in their order: neither "." and ".." nor
    // the volume label, and no deleted or free slot. Refuses a long name
    // whose slots are out of order, of another checksum, holding a cluster
    // or not ended by their short entry, a volume label with clusters, a
    // directory without a cluster, and a path of more than 4096 bytes.
    std::vector<VfatFile> list(const VfatFile &directory) const;
    // Where its bytes lie: a file's chain must be exactly as many clusters
    // as its size needs (the last extent ends with the file), a
    // directory's must end in an end-of-chain mark, both must stay inside
    // the clusters, pass through no free or bad cluster and not loop.
    // FAT12/16's fixed root directory is one extent outside the clusters.
    std::vector<FileExtent> extents(const VfatFile &file) const;
    // The entry of cluster n in the FAT (n one of the clusters).
    uint32_t next(uint32_t n) const;

   private:
    const Bytes &bytes_;
    VfatLayout layout_;
    std::vector<unsigned char> fat_;
};

// Walks the tree from the root, the root first: every file and directory,
// with its extents, each directory at most 1024 deep. Refuses whatever
// list() and extents() refuse, and a cluster that two chains (or a
// directory and one inside it) reach. Returns the clusters reached,
// indexed by cluster number.
std::vector<bool> vfat_walk(const VfatFiles &files,
                            const std::function<void(const VfatFile &, const std::vector<FileExtent> &)> &visit = {});

}  // namespace img::fs
