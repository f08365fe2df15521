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
//   byte 12  NT case bits   0x08 the name, 0x10 the extension in lower case
//   byte 22  DIR_WrtTime, byte 24 DIR_WrtDate  u16 each
// A subdirectory begins with "." and "..", which name itself and its parent.
// Linux and fsck.fat read on past a 0x00 slot, so every slot is read here.
//
// A long name (struct msdos_dir_slot) is 1 to 20 slots of attribute 0x0F
// just before its short entry, its last 13 UTF-16 characters first:
//   byte 0   id          its number, 1 for the first characters; bit 0x40
//                        on the slot that comes first (the name's last)
//   byte 1   name0_4[10], byte 14 name5_10[12], byte 28 name11_12[4]
//   byte 12  reserved    0
//   byte 13  alias_checksum, of the 11 bytes of its short entry's name
//   byte 26  start       0
// fsck.fat takes slots out of order, of another checksum, not ended by
// their short entry, or holding a cluster for damage; so does this reader,
// which is how a live short entry made a long-name slot is found.
//
// The two readings: the FAT's free entries, and the clusters that the
// directory tree reaches from the root (vfat_files.cpp), each chain exactly
// as long as its file or ended as a directory's must be. A cluster is
// dropped only when the FAT calls it free and no chain reaches it.
#include "vfat.h"

#include <string>
#include <vector>

#include "vfat_files.h"

namespace img::fs {

namespace {

// Past this the FAT is not read into memory; the filesystem is kept whole.
constexpr uint64_t MAX_FAT_BYTES = uint64_t{256} << 20;

}  // namespace

Usage vfat_usage(const Bytes &bytes) {
    const VfatLayout layout = vfat_layout(bytes);
    Usage usage;
    if (layout.fat_entry_bytes() > MAX_FAT_BYTES) {
        usage.not_inspected = "vfat: a FAT of more than " + std::to_string(MAX_FAT_BYTES >> 20) + " MiB";
        return usage;
    }
    const VfatFiles files(bytes, layout);
    const std::vector<bool> reached = vfat_walk(files);
    for (uint32_t cluster = 2; layout.is_cluster(cluster); ++cluster) {
        if (files.next(cluster) != 0 || reached[cluster]) continue;
        const off_t start = layout.cluster_at(cluster), length = static_cast<off_t>(layout.cluster_bytes);
        if (!usage.unused.empty() && usage.unused.back().start + usage.unused.back().length == start)
            usage.unused.back().length += length;
        else
            usage.unused.push_back({start, length});
    }
    return usage;
}

}  // namespace img::fs
