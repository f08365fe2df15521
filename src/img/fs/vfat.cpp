// FAT12, FAT16 and FAT32, as Microsoft's "FAT: General Overview of On-Disk
// Format" (fatgen103) and linux/include/uapi/linux/msdos_fs.h (struct
// fat_boot_sector, struct msdos_dir_entry) lay them out; every field is
// little-endian.
//
// The boot sector, the region's sector 0:
//   byte 11  BPB_BytsPerSec  u16  512, 1024, 2048 or 4096
//   byte 13  BPB_SecPerClus  u8   a power of two
//   byte 14  BPB_RsvdSecCnt  u16  reserved sectors, the boot sector first
//   byte 16  BPB_NumFATs     u8   copies of the FAT, one after another
//   byte 17  BPB_RootEntCnt  u16  entries of the fixed root directory; 0 on FAT32
//   byte 19  BPB_TotSec16    u16  sectors, or 0 and then
//   byte 32  BPB_TotSec32    u32  sectors
//   byte 22  BPB_FATSz16     u16  sectors per FAT; 0 on FAT32, which has
//   byte 36  BPB_FATSz32     u32  sectors per FAT
//   byte 44  BPB_RootClus    u32  (FAT32) the root directory's first cluster
//   byte 48  BPB_FSInfo      u16  (FAT32) the FSInfo sector
//   byte 50  BPB_BkBootSec   u16  (FAT32) the backup boot sector
// After the reserved sectors come the FATs, then (FAT12/16) the fixed root
// directory, then the data clusters, numbered from 2. Their count, the data
// sectors over SecPerClus, makes FAT12 below 4085 and FAT16 below 65525;
// FAT32 is told by FATSz16 == 0, as Linux and fsck.fat tell it.
//
// FAT entry n: 12 bits at byte n + n/2 (the high 12 of those 16 bits when n
// is odd), 16 bits at byte 2n, or the low 28 of the 32 bits at byte 4n. 0 is
// a free cluster, 2 to count + 1 the next cluster of a chain, 0xFF7 / 0xFFF7
// / 0x0FFFFFF7 a bad cluster, anything above it the end of a chain. Entries 0
// and 1 stand for no cluster.
//
// A directory is an array of 32-byte entries (struct msdos_dir_entry):
//   byte 0   DIR_Name[11]   first byte 0x00 or 0xE5: a free slot
//   byte 11  DIR_Attr       0x0F: a piece of a long name; else bit 0x08 a
//                           volume label, bit 0x10 a directory
//   byte 20  DIR_FstClusHI  u16  (FAT32) the first cluster's high half
//   byte 26  DIR_FstClusLO  u16  the first cluster's low half; 0: none
//   byte 28  DIR_FileSize   u32  bytes
// A subdirectory begins with "." and "..", which name itself and its parent.
// Linux and fsck.fat read on past a 0x00 slot, so every slot is read here.
#include "vfat.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace img::fs {

namespace {

constexpr uint64_t FAT12_CLUSTERS = 4085, FAT16_CLUSTERS = 65525;
// Cluster numbers stop below FAT32's bad mark, 0x0FFFFFF7.
constexpr uint64_t FAT32_CLUSTERS = 0x0FFFFFF5;
// Past this the FAT is not read into memory; the filesystem is kept whole.
constexpr uint64_t MAX_FAT_BYTES = uint64_t{256} << 20;
constexpr size_t ENTRY_BYTES = 32;
// Linux grows no directory past 65536 entries.
constexpr uint64_t MAX_DIRECTORY_BYTES = 65536 * ENTRY_BYTES;
// Far deeper than the tree of any boot partition. The walk keeps a list of
// directories, not a call stack, so this bound costs nothing to allow.
constexpr int MAX_DEPTH = 1024;
constexpr size_t COMPARE_BYTES = 1 << 20;

constexpr unsigned char FREE_SLOT = 0x00, DELETED_SLOT = 0xE5;
constexpr unsigned char LONG_NAME = 0x0F, VOLUME_LABEL = 0x08, DIRECTORY = 0x10;

[[noreturn]] void refuse(const std::string &why) { throw Refused("vfat: " + why); }
[[noreturn]] void disagree(const std::string &why) { refuse(why + ": run its fsck first"); }

// Where everything lies, from the boot sector.
struct Layout {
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
    // The bytes of the first copy of the FAT that hold the clusters' entries.
    uint64_t fat_entry_bytes() const { return ((uint64_t{clusters} + 2) * static_cast<uint64_t>(bits) + 7) / 8; }
};

bool power_of_two(uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

Layout read_layout(const Bytes &bytes) {
    unsigned char boot[512];
    read_checked(bytes, 0, boot, sizeof(boot), "vfat: the boot sector");
    const uint64_t sector_bytes = le16(boot + 11);
    const uint64_t sectors_per_cluster = boot[13];
    const uint64_t reserved = le16(boot + 14);
    const uint64_t total = le16(boot + 19) != 0 ? le16(boot + 19) : le32(boot + 32);
    const bool fat32 = le16(boot + 22) == 0;
    const uint64_t fat_sectors = fat32 ? le32(boot + 36) : le16(boot + 22);
    Layout layout;
    layout.fats = boot[16];
    layout.root_entries = le16(boot + 17);

    if (!power_of_two(sector_bytes) || sector_bytes < 512 || sector_bytes > 4096)
        refuse("bytes per sector " + std::to_string(sector_bytes) + " is not 512, 1024, 2048 or 4096");
    if (!power_of_two(sectors_per_cluster))
        refuse("sectors per cluster " + std::to_string(sectors_per_cluster) + " is not a power of two");
    if (reserved == 0) refuse("no reserved sectors, where the boot sector is one");
    if (layout.fats == 0) refuse("no copy of the FAT");
    if (total == 0) refuse("a size of 0 sectors");
    if (fat_sectors == 0) refuse("a FAT of 0 sectors");
    if (total * sector_bytes > static_cast<uint64_t>(bytes.length()))
        refuse("its " + std::to_string(total) + " sectors of " + std::to_string(sector_bytes) +
               " bytes are more than the region's " + std::to_string(bytes.length()));
    if (fat32 && layout.root_entries != 0)
        refuse("FAT32 (no FATSz16) with a fixed root directory of " + std::to_string(layout.root_entries) + " entries");
    if (!fat32 && layout.root_entries == 0) refuse("FAT12/16 (a FATSz16) without a fixed root directory");
    if (layout.root_entries * ENTRY_BYTES % sector_bytes != 0)
        refuse("a fixed root directory of " + std::to_string(layout.root_entries) +
               " entries, not a whole number of sectors");

    layout.cluster_bytes = sectors_per_cluster * sector_bytes;
    layout.fat_start = reserved * sector_bytes;
    layout.fat_bytes = fat_sectors * sector_bytes;
    layout.root_start = layout.fat_start + layout.fats * layout.fat_bytes;
    const uint64_t data_sector =
        reserved + layout.fats * fat_sectors + layout.root_entries * ENTRY_BYTES / sector_bytes;
    if (data_sector >= total)
        refuse("its FATs and root directory end at sector " + std::to_string(data_sector) + ", past its last sector " +
               std::to_string(total - 1));
    layout.data_start = data_sector * sector_bytes;
    const uint64_t clusters = (total - data_sector) / sectors_per_cluster;
    if (clusters == 0) refuse("no data cluster");
    if (fat32) {
        if (clusters > FAT32_CLUSTERS) refuse(std::to_string(clusters) + " clusters, more than FAT32 numbers");
        layout.bits = 32;
        layout.bad = 0x0FFFFFF7;
    } else if (clusters < FAT12_CLUSTERS) {
        layout.bits = 12;
        layout.bad = 0xFF7;
    } else if (clusters < FAT16_CLUSTERS) {
        layout.bits = 16;
        layout.bad = 0xFFF7;
    } else {
        refuse(std::to_string(clusters) + " clusters, more than FAT16 numbers, and a FATSz16 that is not FAT32's 0");
    }
    layout.clusters = static_cast<uint32_t>(clusters);
    if (layout.fat_entry_bytes() > layout.fat_bytes)
        refuse("a FAT of " + std::to_string(layout.fat_bytes) + " bytes, too small for the entries of " +
               std::to_string(clusters) + " clusters");
    if (fat32) {
        layout.root_cluster = le32(boot + 44);
        if (!layout.is_cluster(layout.root_cluster))
            refuse("the root directory's cluster " + std::to_string(layout.root_cluster) + " is not one of 2 to " +
                   std::to_string(clusters + 1));
        // They are kept as reserved sectors; elsewhere they could be taken
        // for free clusters.
        for (const uint64_t sector : {le16(boot + 48), le16(boot + 50)})
            if (sector != 0 && sector != 0xFFFF && sector >= reserved)
                refuse("its FSInfo or backup boot sector " + std::to_string(sector) +
                       " lies past the reserved sectors");
    }
    return layout;
}

// The first copy of the FAT, as far as it holds the clusters' entries, once
// every other copy has been found to agree with it.
class Fat {
   public:
    Fat(const Bytes &bytes, const Layout &layout) : bits_(layout.bits), entries_(layout.fat_entry_bytes()) {
        read_checked(bytes, static_cast<off_t>(layout.fat_start), entries_.data(), entries_.size(), "vfat: the FAT");
        std::vector<unsigned char> copy(std::min<size_t>(COMPARE_BYTES, entries_.size()));
        for (unsigned n = 1; n < layout.fats; ++n) {
            const uint64_t start = layout.fat_start + n * layout.fat_bytes;
            for (size_t done = 0; done < entries_.size(); done += copy.size()) {
                const size_t count = std::min(copy.size(), entries_.size() - done);
                read_checked(bytes, static_cast<off_t>(start + done), copy.data(), count, "vfat: a copy of the FAT");
                const auto first = std::mismatch(copy.begin(), copy.begin() + static_cast<ptrdiff_t>(count),
                                                 entries_.begin() + static_cast<ptrdiff_t>(done))
                                       .first;
                if (first != copy.begin() + static_cast<ptrdiff_t>(count))
                    disagree("copy " + std::to_string(n + 1) + " of the FAT differs from the first at its byte " +
                             std::to_string(done + static_cast<size_t>(first - copy.begin())));
            }
        }
    }

    uint32_t operator[](uint32_t n) const {
        switch (bits_) {
            case 12: {
                const uint16_t both = le16(&entries_[n + n / 2]);
                return n % 2 != 0 ? both >> 4 : both & 0xFFF;
            }
            case 16:
                return le16(&entries_[2 * size_t{n}]);
            default:
                return le32(&entries_[4 * size_t{n}]) & 0x0FFFFFFF;
        }
    }

   private:
    int bits_;
    std::vector<unsigned char> entries_;
};

// What a cluster chain belongs to, for the messages.
struct Owner {
    const unsigned char *entry;  // its directory entry, or null for the root directory
    uint32_t directory;          // the first cluster of the directory that holds the entry; 0 for the root
};

std::string name_of(const Owner &owner) {
    if (owner.entry == nullptr) return "the root directory";
    std::string name;
    for (int i = 0; i < 11; ++i) {
        const unsigned char c = owner.entry[i];
        if (i == 8 && c != ' ') name += '.';
        if (c != ' ') name += c > ' ' && c < 0x7F ? static_cast<char>(c) : '?';
    }
    return name + (owner.directory == 0 ? " in the root directory"
                                        : " in the directory at cluster " + std::to_string(owner.directory));
}

// The directory tree, walked from the root: every cluster that a chain of
// it reaches, each chain checked against the FAT.
class TreeWalk {
   public:
    TreeWalk(const Bytes &bytes, const Layout &layout, const Fat &fat)
        : bytes_(bytes), layout_(layout), fat_(fat), reached_(size_t{layout.clusters} + 2) {}

    // Refuses the first chain that disagrees with the FAT.
    void run() {
        if (layout_.bits == 32) {
            claim_directory(layout_.root_cluster, Owner{nullptr, 0}, 0);
        } else {
            std::vector<unsigned char> root(layout_.root_entries * ENTRY_BYTES);
            read_checked(bytes_, static_cast<off_t>(layout_.root_start), root.data(), root.size(),
                         "vfat: the root directory");
            read_entries(root, 0, 0);
        }
        while (!pending_.empty()) {
            const Pending directory = pending_.back();
            pending_.pop_back();
            // Only the root lies at depth 0.
            read_entries(read_directory(directory.first), directory.depth == 0 ? 0 : directory.first, directory.depth);
        }
    }

   private:
    struct Pending {
        uint32_t first;
        int depth;
    };

    // Marks the chain from first as reached and returns its length in
    // clusters, or most + 1 where it is longer than most. Refuses a chain
    // that leaves the clusters, runs through a free or bad cluster, loops,
    // or runs into a chain already walked.
    uint64_t claim(uint32_t first, uint64_t most, const Owner &owner) {
        uint64_t length = 0;
        for (uint32_t cluster = first;;) {
            if (!layout_.is_cluster(cluster))
                disagree(name_of(owner) + (length == 0 ? " begins at cluster " : " runs on to cluster ") +
                         std::to_string(cluster) + ", not one of 2 to " + std::to_string(layout_.clusters + 1));
            if (reached_[cluster]) {
                if (on_chain(first, length, cluster))
                    disagree("the chain of " + name_of(owner) + " loops back to cluster " + std::to_string(cluster));
                disagree("cluster " + std::to_string(cluster) + " of " + name_of(owner) + " is in another chain too");
            }
            reached_[cluster] = true;
            if (++length > most) return length;
            const uint32_t next = fat_[cluster];
            if (next == 0)
                disagree("cluster " + std::to_string(cluster) + " of " + name_of(owner) + " is free in the FAT");
            if (next == layout_.bad)
                disagree("cluster " + std::to_string(cluster) + " of " + name_of(owner) + " is marked bad in the FAT");
            if (next > layout_.bad) return length;
            cluster = next;
        }
    }

    // Whether cluster is one of the first length clusters of the chain from
    // first, which claim() has walked already.
    bool on_chain(uint32_t first, uint64_t length, uint32_t cluster) const {
        for (uint32_t at = first; length-- > 0; at = fat_[at])
            if (at == cluster) return true;
        return false;
    }

    void claim_directory(uint32_t first, const Owner &owner, int depth) {
        const uint64_t most = std::max<uint64_t>(1, MAX_DIRECTORY_BYTES / layout_.cluster_bytes);
        if (claim(first, most, owner) > most)
            disagree(name_of(owner) + " is a directory of more than " +
                     std::to_string(MAX_DIRECTORY_BYTES / ENTRY_BYTES) + " entries");
        pending_.push_back({first, depth});
    }

    // The entries of a directory whose chain claim() has walked.
    std::vector<unsigned char> read_directory(uint32_t first) const {
        std::vector<unsigned char> entries;
        for (uint32_t cluster = first; layout_.is_cluster(cluster);) {
            // Clusters that follow one another are read in one go.
            uint32_t last = cluster;
            while (fat_[last] == last + 1) ++last;
            const size_t at = entries.size();
            entries.resize(at + (last - cluster + 1) * layout_.cluster_bytes);
            read_checked(bytes_, layout_.cluster_at(cluster), entries.data() + at, entries.size() - at,
                         "vfat: a directory");
            cluster = fat_[last];
        }
        return entries;
    }

    void read_entries(const std::vector<unsigned char> &entries, uint32_t directory, int depth) {
        for (size_t at = 0; at + ENTRY_BYTES <= entries.size(); at += ENTRY_BYTES) {
            const unsigned char *entry = &entries[at];
            const unsigned char attributes = entry[11];
            if (entry[0] == FREE_SLOT || entry[0] == DELETED_SLOT || attributes == LONG_NAME) continue;
            if (directory != 0 && (memcmp(entry, ".          ", 11) == 0 || memcmp(entry, "..         ", 11) == 0))
                continue;
            const uint32_t first = le16(entry + 26) | (layout_.bits == 32 ? uint32_t{le16(entry + 20)} << 16 : 0);
            const Owner owner{entry, directory};
            if ((attributes & VOLUME_LABEL) != 0) {
                // Linux passes over it; fsck.fat would walk its chain.
                if (first != 0) disagree(name_of(owner) + " is a volume label with clusters");
            } else if ((attributes & DIRECTORY) != 0) {
                if (first == 0) disagree(name_of(owner) + " is a directory without a cluster");
                if (depth >= MAX_DEPTH)
                    refuse(name_of(owner) + " lies deeper than " + std::to_string(MAX_DEPTH) + " directories");
                claim_directory(first, owner, depth + 1);
            } else {
                const uint64_t size = le32(entry + 28);
                const uint64_t wanted = (size + layout_.cluster_bytes - 1) / layout_.cluster_bytes;
                const uint64_t length = first == 0 ? 0 : claim(first, wanted, owner);
                if (length != wanted)
                    disagree(name_of(owner) + " has " + (length > wanted ? "more than " : "") +
                             std::to_string(std::min(length, wanted)) + " clusters for its " + std::to_string(size) +
                             " bytes");
            }
        }
    }

    const Bytes &bytes_;
    const Layout &layout_;
    const Fat &fat_;
    std::vector<bool> reached_;
    std::vector<Pending> pending_;  // directories claimed, their entries not yet read
};

}  // namespace

Usage vfat_usage(const Bytes &bytes) {
    const Layout layout = read_layout(bytes);
    Usage usage;
    if (layout.fat_entry_bytes() > MAX_FAT_BYTES) {
        usage.not_inspected = "vfat: a FAT of more than " + std::to_string(MAX_FAT_BYTES >> 20) + " MiB";
        return usage;
    }
    const Fat fat(bytes, layout);
    // The walk refuses any chain through a cluster that the FAT says is free,
    // so a free entry after it is a cluster that both readings leave unused.
    TreeWalk(bytes, layout, fat).run();
    for (uint32_t cluster = 2; layout.is_cluster(cluster); ++cluster) {
        if (fat[cluster] != 0) continue;
        const off_t start = layout.cluster_at(cluster), length = static_cast<off_t>(layout.cluster_bytes);
        if (!usage.unused.empty() && usage.unused.back().start + usage.unused.back().length == start)
            usage.unused.back().length += length;
        else
            usage.unused.push_back({start, length});
    }
    return usage;
}

}  // namespace img::fs
