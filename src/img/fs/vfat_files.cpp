// The boot sector, the FAT and the directories as vfat.cpp describes them;
// here they are read as files.
#include "vfat_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_set>

namespace img::fs {

namespace {

// Both limits are exclusive: 4084 clusters make FAT12, 4085 make FAT16, and 65525 with a FATSz16
// that is not 0 are refused.
constexpr uint64_t FAT12_CLUSTERS = 4085, FAT16_CLUSTERS = 65525;
// Cluster numbers stop below FAT32's bad mark, 0x0FFFFFF7.
constexpr uint64_t FAT32_CLUSTERS = 0x0FFFFFF5;
constexpr size_t ENTRY_BYTES = 32;
// Linux grows no directory past 65536 entries.
constexpr uint64_t MAX_DIRECTORY_BYTES = 65536 * ENTRY_BYTES;
// Far deeper than the tree of any boot partition. The walk keeps a list of
// directories, not a call stack, so this bound costs nothing to allow.
constexpr int MAX_DEPTH = 1024;
// Linux's PATH_MAX; fsck.fat gives up on paths far shorter.
constexpr size_t MAX_PATH = 4096;
// The copies of the FAT are compared piece by piece, so that only the first is held whole in
// memory.
constexpr size_t COMPARE_BYTES = 1 << 20;

// A name that really begins with 0xE5 is stored with 0x05, since 0xE5 in that place frees the
// slot.
constexpr unsigned char FREE_SLOT = 0x00, DELETED_SLOT = 0xE5, KANJI_E5 = 0x05;
// LONG_NAME contains the VOLUME_LABEL bit, so an entry must be compared with LONG_NAME before its
// label bit is tested.
constexpr unsigned char LONG_NAME = 0x0F, VOLUME_LABEL = 0x08, DIRECTORY = 0x10;
// A long-name slot's first byte: its number, 1 for the name's first 13
// characters, and this bit on the slot of its last ones, which comes first.
constexpr unsigned char LAST_SLOT = 0x40;
// 20 slots of 13 hold 260 characters, the first multiple of 13 with room for 255.
constexpr int MAX_SLOTS = 20;  // 255 characters
constexpr int SLOT_CHARACTERS = 13;
// The NT case bits of a short entry's byte 12.
constexpr unsigned char LOWER_BASE = 0x08, LOWER_EXTENSION = 0x10;

// Callers rely on this not returning: the code after a check uses the checked value as good.
[[noreturn]] void refuse(const std::string &why) { throw Refused("vfat: " + why); }
// For contradictions on the disk that a repair could settle; limits of this reader and a bad boot
// sector go to refuse() directly.
[[noreturn]] void disagree(const std::string &why) { refuse(why + ": run its fsck first"); }

// Zero needs its own test, because 0 & (0 - 1) is 0 and would pass for a power of two.
bool power_of_two(uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

// A path as a message shows it: control bytes as '?'.
std::string shown(const std::string &path) {
    std::string out = path;
    for (char &c : out)
        if (static_cast<unsigned char>(c) < ' ' || c == 0x7F) c = '?';
    return out == "/" ? "the root directory" : out;
}

std::string str(uint64_t n) { return std::to_string(n); }

// The 11 bytes of a short name as a name: "NAME.EXT", lower case where its
// NT bits say, the 0x05 that stands for a first 0xE5 undone.
std::string short_name_of(const unsigned char *entry, bool with_case) {
    // Cuts one space-padded field out of the 11 bytes. With byte 12 at 0x08, "README  TXT" becomes
    // "readme.TXT": each part has its own case bit, and only A to Z are lowered.
    auto part = [&](int from, int count, bool lower) {
        std::string s;
        for (int i = from; i < from + count; ++i) {
            unsigned char c = i == 0 && entry[0] == KANJI_E5 ? DELETED_SLOT : entry[i];
            if (lower && c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
            // Bytes of the OEM code page are not told apart from one another.
            s += c >= 0x80 ? '?' : static_cast<char>(c);
        }
        while (!s.empty() && s.back() == ' ') s.pop_back();
        return s;
    };
    const std::string base = part(0, 8, with_case && (entry[12] & LOWER_BASE) != 0);
    const std::string extension = part(8, 3, with_case && (entry[12] & LOWER_EXTENSION) != 0);
    // A blank extension adds no dot, so a name without one stays "README".
    return extension.empty() ? base : base + "." + extension;
}

// The checksum of a short name that each of its long-name slots carries.
unsigned char name_checksum(const unsigned char *entry) {
    // Each step rotates the sum right by one bit and adds the next byte, dropping the carry: after
    // 'A' (0x41) the rotation gives 0xA0, and adding 'B' (0x42) gives 0xE2. It runs over the bytes
    // as stored, before any change of case or of a first 0x05.
    unsigned char sum = 0;
    for (int i = 0; i < 11; ++i) sum = static_cast<unsigned char>(((sum & 1) << 7) + (sum >> 1) + entry[i]);
    return sum;
}

// Expects a code point up to 0x10FFFF that is no surrogate; utf8_of() sees to both. U+00E9 takes
// the second branch and becomes the bytes C3 A9.
void append_utf8(std::string &out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// UTF-16 up to its first NUL as UTF-8; a lone surrogate becomes U+FFFD.
std::string utf8_of(const std::vector<uint16_t> &units) {
    std::string out;
    // A name that fills its last slot exactly has no NUL, so the end of the units has to stop the
    // loop too.
    for (size_t i = 0; i < units.size() && units[i] != 0; ++i) {
        const uint32_t u = units[i];
        if (u >= 0xD800 && u < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
            // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600. The second half is then skipped, or it would be written again as a lone
            // surrogate.
            append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else {
            append_utf8(out, u >= 0xD800 && u < 0xE000 ? 0xFFFD : u);
        }
    }
    return out;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the year's end.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // March is month 0 here: (153 * 0 + 2) / 5 = 0 days lie before it, and (153 * 1 + 2) / 5 = 31
    // before April.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 is the days in 400 years, and 719468 the days from 0000-03-01 to 1970-01-01. For
    // 1980-01-01, era 4 and day 138732 of it give 584388 + 138732 - 719468 = 3652.
    return era * 146097 + doe - 719468;
}

// A FAT date (bits 15-9 the year from 1980, 8-5 the month, 4-0 the day) and
// time (15-11 hours, 10-5 minutes, 4-0 seconds over two), fields out of
// range held to their nearest value.
int64_t fat_time(uint16_t date, uint16_t time) {
    // An empty date has month 0 and day 0, which become 1 January 1980. A day past the end of its
    // month, such as 31 February, is not caught here and runs on into the next month.
    const int64_t month = std::clamp(date >> 5 & 0xF, 1, 12), day = std::clamp(date & 0x1F, 1, 31);
    const int64_t days = days_from_civil(1980 + (date >> 9), month, day);
    return days * 86400 + (time >> 11) * 3600 + (time >> 5 & 0x3F) * 60 + (time & 0x1F) * 2;
}

// The byte of the region that holds offset of a file with these extents.
off_t position_of(const std::vector<FileExtent> &extents, uint64_t offset) {
    // Searches from the first extent each time, so it can go back to an earlier offset; list()
    // uses it for its messages only.
    for (const FileExtent &e : extents)
        if (offset >= e.offset && offset < e.offset + static_cast<uint64_t>(e.place.length))
            return e.place.start + static_cast<off_t>(offset - e.offset);
    // Reached only for an offset beyond the extents; list() asks for offsets inside what it has
    // read.
    return 0;
}

}  // namespace

// Reads the sizes in sectors, checks them before anything divides by them, and turns them into
// byte positions for the other code here. The arithmetic is in 64 bits, so a 32-bit sector count
// times 4096 cannot wrap.
VfatLayout vfat_layout(const Bytes &bytes) {
    // 512 bytes do for every sector size, since the last field used ends at byte 52.
    unsigned char boot[512];
    read_checked(bytes, 0, boot, sizeof(boot), "vfat: the boot sector");
    const uint64_t sector_bytes = le16(boot + 11);
    const uint64_t sectors_per_cluster = boot[13];
    const uint64_t reserved = le16(boot + 14);
    const uint64_t total = le16(boot + 19) != 0 ? le16(boot + 19) : le32(boot + 32);
    const bool fat32 = le16(boot + 22) == 0;
    const uint64_t fat_sectors = fat32 ? le32(boot + 36) : le16(boot + 22);
    VfatLayout layout;
    layout.fats = boot[16];
    layout.root_entries = le16(boot + 17);

    if (!power_of_two(sector_bytes) || sector_bytes < 512 || sector_bytes > 4096)
        refuse("bytes per sector " + str(sector_bytes) + " is not 512, 1024, 2048 or 4096");
    if (!power_of_two(sectors_per_cluster))
        refuse("sectors per cluster " + str(sectors_per_cluster) + " is not a power of two");
    if (reserved == 0) refuse("no reserved sectors, where the boot sector is one");
    if (layout.fats == 0) refuse("no copy of the FAT");
    if (total == 0) refuse("a size of 0 sectors");
    if (fat_sectors == 0) refuse("a FAT of 0 sectors");
    // A region longer than the filesystem is accepted; the bytes beyond belong to no cluster.
    if (total * sector_bytes > static_cast<uint64_t>(bytes.length()))
        refuse("its " + str(total) + " sectors of " + str(sector_bytes) + " bytes are more than the region's " +
               str(static_cast<uint64_t>(bytes.length())));
    if (fat32 && layout.root_entries != 0)
        refuse("FAT32 (no FATSz16) with a fixed root directory of " + str(layout.root_entries) + " entries");
    if (!fat32 && layout.root_entries == 0) refuse("FAT12/16 (a FATSz16) without a fixed root directory");
    // This makes the division for data_sector exact: 224 entries of 32 bytes are 7168 bytes, 14
    // sectors of 512.
    if (layout.root_entries * ENTRY_BYTES % sector_bytes != 0)
        refuse("a fixed root directory of " + str(layout.root_entries) + " entries, not a whole number of sectors");

    layout.cluster_bytes = sectors_per_cluster * sector_bytes;
    layout.fat_start = reserved * sector_bytes;
    layout.fat_bytes = fat_sectors * sector_bytes;
    layout.root_start = layout.fat_start + layout.fats * layout.fat_bytes;
    // A 1.44 MB floppy has 1 reserved sector, 2 FATs of 9 sectors and 224 root entries: 1 + 18 +
    // 14 = 33, the first data sector.
    const uint64_t data_sector =
        reserved + layout.fats * fat_sectors + layout.root_entries * ENTRY_BYTES / sector_bytes;
    // Must come before the cluster count, whose unsigned subtraction would wrap to a huge number.
    if (data_sector >= total)
        refuse("its FATs and root directory end at sector " + str(data_sector) + ", past its last sector " +
               str(total - 1));
    layout.data_start = data_sector * sector_bytes;
    // Rounds down: sectors at the end too few for a whole cluster get no number, so they are not
    // reported as unused. With 2880 sectors, 33 of them before the data, and one sector per
    // cluster, this gives 2847, a FAT12.
    const uint64_t clusters = (total - data_sector) / sectors_per_cluster;
    if (clusters == 0) refuse("no data cluster");
    if (fat32) {
        if (clusters > FAT32_CLUSTERS) refuse(str(clusters) + " clusters, more than FAT32 numbers");
        layout.bits = 32;
        // The mark is in the 28-bit form that next() returns, so the two can be compared directly.
        layout.bad = 0x0FFFFFF7;
    } else if (clusters < FAT12_CLUSTERS) {
        layout.bits = 12;
        layout.bad = 0xFF7;
    } else if (clusters < FAT16_CLUSTERS) {
        layout.bits = 16;
        layout.bad = 0xFFF7;
    } else {
        refuse(str(clusters) + " clusters, more than FAT16 numbers, and a FATSz16 that is not FAT32's 0");
    }
    // The limits above keep the count well inside 32 bits.
    layout.clusters = static_cast<uint32_t>(clusters);
    // A FAT may be larger than its clusters need; one that is smaller would leave clusters whose
    // entries lie outside it.
    if (layout.fat_entry_bytes() > layout.fat_bytes)
        refuse("a FAT of " + str(layout.fat_bytes) + " bytes, too small for the entries of " + str(clusters) +
               " clusters");
    if (fat32) {
        layout.root_cluster = le32(boot + 44);
        if (!layout.is_cluster(layout.root_cluster))
            refuse("the root directory's cluster " + str(layout.root_cluster) + " is not one of 2 to " +
                   str(clusters + 1));
        // They are kept as reserved sectors; elsewhere they could be taken
        // for free clusters.
        for (const uint64_t sector : {le16(boot + 48), le16(boot + 50)})
            if (sector != 0 && sector != 0xFFFF && sector >= reserved)
                refuse("its FSInfo or backup boot sector " + str(sector) + " lies past the reserved sectors");
    }
    return layout;
}

// Loads the entries of the first FAT and requires every further copy to match them byte for byte,
// so the rest of the class can consult one FAT. Bytes of a FAT past its last entry are neither
// read nor compared.
VfatFiles::VfatFiles(const Bytes &bytes, const VfatLayout &layout)
    : bytes_(bytes), layout_(layout), fat_(layout.fat_entry_bytes()) {
    read_checked(bytes, static_cast<off_t>(layout.fat_start), fat_.data(), fat_.size(), "vfat: the FAT");
    std::vector<unsigned char> copy(std::min<size_t>(COMPARE_BYTES, fat_.size()));
    for (unsigned n = 1; n < layout.fats; ++n) {
        const uint64_t start = layout.fat_start + n * layout.fat_bytes;
        for (size_t done = 0; done < fat_.size(); done += copy.size()) {
            // The last piece may be shorter than the buffer; only count bytes of it are fresh.
            const size_t count = std::min(copy.size(), fat_.size() - done);
            read_checked(bytes, static_cast<off_t>(start + done), copy.data(), count, "vfat: a copy of the FAT");
            const auto first = std::mismatch(copy.begin(), copy.begin() + static_cast<ptrdiff_t>(count),
                                             fat_.begin() + static_cast<ptrdiff_t>(done))
                                   .first;
            if (first != copy.begin() + static_cast<ptrdiff_t>(count))
                disagree("copy " + str(n + 1) + " of the FAT differs from the first at its byte " +
                         str(done + static_cast<size_t>(first - copy.begin())));
        }
    }
}

// Does no check of its own: n must be below the cluster count plus 2, or the index leaves the
// loaded FAT. extents() tests is_cluster() first.
uint32_t VfatFiles::next(uint32_t n) const {
    switch (layout_.bits) {
        case 12: {
            // Two entries share three bytes. From byte 3 on, 03 40 00 holds entry 2 as 0x4003 &
            // 0xFFF = 3 and entry 3, read at byte 4, as 0x0040 >> 4 = 4.
            const uint16_t both = le16(&fat_[n + n / 2]);
            return n % 2 != 0 ? both >> 4 : both & 0xFFF;
        }
        case 16:
            return le16(&fat_[2 * size_t{n}]);
        default:
            // The top four bits are not part of the number; left in, they would spoil the tests
            // for free, bad and end.
            return le32(&fat_[4 * size_t{n}]) & 0x0FFFFFFF;
    }
}

// The root has no directory entry, so one is made up. Inode 0 marks it for extents() and list();
// no real entry can have it, as byte 0 of the region is in the boot sector.
VfatFile VfatFiles::root() const {
    VfatFile root;
    root.entry = {"/", 0, FileType::directory};
    root.path = "/";
    root.attributes = DIRECTORY;
    root.first_cluster = layout_.bits == 32 ? layout_.root_cluster : 0;
    return root;
}

// Follows the chain from the first cluster, joins clusters that lie side by side into one extent,
// and proves the chain's length before returning. Offsets in the result count from the file's
// start, places from the region's. An empty file must have no cluster and gives no extents.
std::vector<FileExtent> VfatFiles::extents(const VfatFile &file) const {
    const bool directory = file.entry.type == FileType::directory;
    if (directory && file.first_cluster == 0) {
        // Only the fixed root directory of FAT12/16 may have cluster 0; it lies outside the
        // clusters and has no chain.
        if (file.entry.inode != 0 || layout_.bits == 32)
            disagree(shown(file.path) + " is a directory without a cluster");
        return {{0,
                 {static_cast<off_t>(layout_.root_start), static_cast<off_t>(layout_.root_entries * ENTRY_BYTES)},
                 false}};
    }
    const uint64_t cluster = layout_.cluster_bytes;
    // A file's chain is read one cluster past its size, a directory's up
    // to its largest.
    const uint64_t most =
        directory ? std::max<uint64_t>(1, MAX_DIRECTORY_BYTES / cluster) : (file.size + cluster - 1) / cluster;
    std::vector<FileExtent> extents;
    // Counted in clusters, not bytes, like most: a file of 5000 bytes in clusters of 4096 may have
    // (5000 + 4095) / 4096 = 2.
    uint64_t length = 0;
    bool ended = false;
    // Cluster 0 can only be met at the start, for a file with no chain, since a 0 found further on
    // is refused below.
    for (uint32_t at = file.first_cluster; at != 0 && length <= most;) {
        if (!layout_.is_cluster(at))
            disagree(shown(file.path) + (length == 0 ? " begins at cluster " : " runs on to cluster ") + str(at) +
                     ", not one of 2 to " + str(uint64_t{layout_.clusters} + 1));
        const off_t place = layout_.cluster_at(at);
        if (!extents.empty() && extents.back().place.start + extents.back().place.length == place)
            extents.back().place.length += static_cast<off_t>(cluster);
        else
            extents.push_back({length * cluster, {place, static_cast<off_t>(cluster)}, false});
        // Stops at the first cluster too many, which bounds the work even when the chain runs in a
        // circle.
        if (++length > most) break;
        const uint32_t next = this->next(at);
        if (next == 0) disagree("cluster " + str(at) + " of " + shown(file.path) + " is free in the FAT");
        if (next == layout_.bad)
            disagree("cluster " + str(at) + " of " + shown(file.path) + " is marked bad in the FAT");
        // Values above the last cluster but below the bad mark are no end; they go round once more
        // and fail the is_cluster() test, as 1 does.
        if (next > layout_.bad) {
            ended = true;
            break;
        }
        at = next;
    }
    if (!ended && length > most) {
        // Longer than it may be: a loop, or only too long.
        std::unordered_set<uint32_t> seen;
        // The extents keep no cluster numbers, so each is worked out again from its place: the
        // cluster at data_start is 2. A circle too long to close within the limit is reported
        // below as a chain that is too long.
        for (const FileExtent &e : extents)
            for (off_t at = 0; at < e.place.length; at += static_cast<off_t>(cluster)) {
                const uint32_t n = static_cast<uint32_t>(
                    (static_cast<uint64_t>(e.place.start + at) - layout_.data_start) / cluster + 2);
                if (!seen.insert(n).second)
                    disagree("the chain of " + shown(file.path) + " loops back to cluster " + str(n));
            }
    }
    if (directory) {
        if (length > most)
            disagree(shown(file.path) + " is a directory of more than " + str(MAX_DIRECTORY_BYTES / ENTRY_BYTES) +
                     " entries");
        return extents;
    }
    // Catches a chain that ends early as well as one that runs on. For 5000 bytes in clusters of
    // 4096, one cluster is reported as "1" and three as "more than 2".
    if (length != most)
        disagree(shown(file.path) + " has " + (length > most ? "more than " : "") + str(std::min(length, most)) +
                 " clusters for its " + str(file.size) + " bytes");
    // The last extent ends with the file.
    if (!extents.empty()) extents.back().place.length -= static_cast<off_t>(most * cluster - file.size);
    // In that example 8192 - 5000 = 3192 bytes were cut and 904 remain in the last cluster. The
    // cut is less than a cluster, so no extent becomes empty.
    return extents;
}

// Returns the files and subdirectories in the order of their slots, with long names put together;
// volume labels, "." and ".." are checked but left out. The directory is read whole first, because
// a long name may begin in one cluster and end in the next.
std::vector<VfatFile> VfatFiles::list(const VfatFile &directory) const {
    const std::vector<FileExtent> extents = this->extents(directory);
    std::vector<unsigned char> entries;
    for (const FileExtent &e : extents) {
        const size_t at = entries.size();
        entries.resize(at + static_cast<size_t>(e.place.length));
        read_checked(bytes_, e.place.start, entries.data() + at, static_cast<size_t>(e.place.length),
                     "vfat: a directory");
    }
    const bool is_root = directory.entry.inode == 0;
    const std::string where = shown(directory.path);
    auto slot_at = [&](size_t offset) { return "byte " + str(static_cast<uint64_t>(position_of(extents, offset))); };
    // The extent that holds the entry at hand, which only moves on.
    size_t extent = 0;
    // Needs offsets that do not decrease, which the loop below gives it. In return it does not
    // search the extents anew for each entry of a large directory.
    auto position = [&](size_t offset) {
        while (offset >= extents[extent].offset + static_cast<uint64_t>(extents[extent].place.length)) ++extent;
        return static_cast<uint64_t>(extents[extent].place.start) + (offset - extents[extent].offset);
    };

    std::vector<VfatFile> files;
    // The long name being read: the slot number awaited next (0: its
    // short entry), or -1 for none.
    int awaited = -1;
    unsigned char checksum = 0;
    // Where the current long name began, kept for the messages.
    size_t name_at = 0;
    std::vector<uint16_t> units;
    for (size_t at = 0; at + ENTRY_BYTES <= entries.size(); at += ENTRY_BYTES) {
        const unsigned char *entry = &entries[at];
        const unsigned char attributes = entry[11];
        if (entry[0] == FREE_SLOT || entry[0] == DELETED_SLOT) {
            // Even a name whose slots are all there is refused here: a freed slot in the place of
            // its short entry may be a file that was lost.
            if (awaited >= 0)
                disagree("the long name at " + slot_at(name_at) + " of " + where +
                         " is followed by a free slot, not by its short entry");
            continue;
        }
        if (attributes == LONG_NAME) {
            // Only bit 0x40 is taken off, so 0x43 is slot 3, while a stray bit 0x80 stays in the
            // number and fails the range check below.
            const int slot = entry[0] & ~LAST_SLOT;
            if (le16(entry + 26) != 0)
                disagree("the long-name slot at " + slot_at(at) + " of " + where + " holds cluster " +
                         str(le16(entry + 26)));
            if (entry[12] != 0)
                disagree("the long-name slot at " + slot_at(at) + " of " + where + " has type " + str(entry[12]) +
                         ", not 0");
            if (slot < 1 || slot > MAX_SLOTS)
                disagree("the long-name slot at " + slot_at(at) + " of " + where + " is numbered " + str(slot) +
                         ", not 1 to " + str(MAX_SLOTS));
            if ((entry[0] & LAST_SLOT) != 0) {
                if (awaited >= 0)
                    disagree("a long name begins at " + slot_at(at) + " of " + where + " inside the one at " +
                             slot_at(name_at));
                // The slot that comes first has the highest number, which tells how many there
                // are. One numbered 2 makes room for 26 characters, zeroed, and slot 1 must
                // follow.
                awaited = slot;
                checksum = entry[13];
                name_at = at;
                units.assign(static_cast<size_t>(slot) * SLOT_CHARACTERS, 0);
            } else if (awaited < 0) {
                disagree("the long-name slot at " + slot_at(at) + " of " + where + " belongs to no long name");
            } else if (slot != awaited) {
                disagree("the long name at " + slot_at(name_at) + " of " + where + " has slot " + str(slot) + " at " +
                         slot_at(at) + " where slot " + str(awaited) + " belongs");
            } else if (entry[13] != checksum) {
                disagree("the long name at " + slot_at(name_at) + " of " + where + " has slots of checksums " +
                         str(checksum) + " and " + str(entry[13]));
            }
            // The 13 characters lie in three groups, around the attribute, type and checksum in
            // bytes 11 to 13 and the cluster field in bytes 26 and 27.
            static constexpr int PLACES[SLOT_CHARACTERS] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
            for (int i = 0; i < SLOT_CHARACTERS; ++i)
                units[static_cast<size_t>((slot - 1) * SLOT_CHARACTERS + i)] = le16(entry + PLACES[i]);
            // After slot 1 this is 0, which means that the short entry must come next.
            awaited = slot - 1;
            continue;
        }
        std::string long_name;
        if (awaited > 0)
            disagree("the long name at " + slot_at(name_at) + " of " + where + " lacks its slots 1 to " + str(awaited) +
                     " before its short entry at " + slot_at(at));
        if (awaited == 0) {
            // The checksum ties the slots to this very entry; a short entry written later by
            // something that ignores long names would as a rule not match.
            if (name_checksum(entry) != checksum)
                disagree("the long name at " + slot_at(name_at) + " of " + where + " has checksum " + str(checksum) +
                         ", not the " + str(name_checksum(entry)) + " of its short entry " +
                         short_name_of(entry, false));
            long_name = utf8_of(units);
            // Without this the next short entry would be held against the same long name.
            awaited = -1;
        }
        // Both name directories that the walk has already reached, so following them would claim
        // clusters twice. The test comes after the long-name checks, so slots in front of such an
        // entry are still examined.
        if (!is_root && (memcmp(entry, ".          ", 11) == 0 || memcmp(entry, "..         ", 11) == 0)) continue;
        VfatFile file;
        file.short_name = short_name_of(entry, true);
        const std::string name = long_name.empty() ? file.short_name : long_name;
        // The root's path already ends in a slash, and adding another would give "//name".
        file.path = (is_root ? "/" : directory.path + "/") + name;
        if (file.path.size() > MAX_PATH)
            refuse("the path of " + shown(name) + " in " + where + " is longer than " + str(MAX_PATH) + " bytes");
        file.attributes = attributes;
        // Bytes 20 and 21 count only on FAT32; on FAT12/16 they are not part of the cluster number
        // and are ignored.
        file.first_cluster = le16(entry + 26) | (layout_.bits == 32 ? uint32_t{le16(entry + 20)} << 16 : 0);
        file.size = le32(entry + 28);
        file.mtime = fat_time(le16(entry + 24), le16(entry + 22));
        const FileType type = (attributes & DIRECTORY) != 0 ? FileType::directory : FileType::regular;
        // The byte where the short entry lies serves as the inode: it differs for each slot and is
        // not 0.
        file.entry = {name, position(at), type};
        if ((attributes & VOLUME_LABEL) != 0) {
            // Linux passes over it; fsck.fat would walk its chain.
            if (file.first_cluster != 0) disagree(shown(file.path) + " is a volume label with clusters");
            continue;
        }
        // Listing thus returns no directory with cluster 0, which VfatTree::list() needs, as it
        // keys directories by their first cluster.
        if (type == FileType::directory && file.first_cluster == 0)
            disagree(shown(file.path) + " is a directory without a cluster");
        files.push_back(std::move(file));
    }
    if (awaited >= 0)
        disagree("the long name at " + slot_at(name_at) + " of " + where + " ends its directory without a short entry");
    return files;
}

// Visits everything reachable from the root and returns, by cluster number, which clusters some
// chain holds. visit may be empty; otherwise it is called once for each file and directory, the
// root included, after its clusters are claimed and before its contents are listed.
std::vector<bool> vfat_walk(const VfatFiles &files,
                            const std::function<void(const VfatFile &, const std::vector<FileExtent> &)> &visit) {
    const VfatLayout &layout = files.layout();
    // Cluster numbers run from 2 to the count plus 1, hence two more places; 0 and 1 stay false.
    std::vector<bool> reached(size_t{layout.clusters} + 2);
    struct Pending {
        VfatFile directory;
        int depth;
    };
    std::vector<Pending> pending;
    auto claim = [&](const VfatFile &file, int depth) {
        const std::vector<FileExtent> extents = files.extents(file);
        for (const FileExtent &e : extents) {
            if (static_cast<uint64_t>(e.place.start) < layout.data_start) continue;  // the fixed root directory
            const uint64_t first = (static_cast<uint64_t>(e.place.start) - layout.data_start) / layout.cluster_bytes;
            // Rounds up, because a file's last extent ends with the file: its 904 remaining bytes
            // still hold a whole cluster.
            const uint64_t count =
                (static_cast<uint64_t>(e.place.length) + layout.cluster_bytes - 1) / layout.cluster_bytes;
            for (uint64_t n = first + 2; n < first + 2 + count; ++n) {
                // This also ends the walk on a looped tree: a subdirectory that names its parent's
                // cluster is refused before it is put on the list.
                if (reached[n]) disagree("cluster " + str(n) + " of " + shown(file.path) + " is in another chain too");
                reached[n] = true;
            }
        }
        if (visit) visit(file, extents);
        if (file.entry.type == FileType::directory) pending.push_back({file, depth});
    };
    claim(files.root(), 0);
    while (!pending.empty()) {
        // Taken out of the list before anything is claimed, since claim() appends to the same
        // vector and may move its elements.
        const Pending directory = std::move(pending.back());
        pending.pop_back();
        for (const VfatFile &file : files.list(directory.directory)) {
            // The root has depth 0, so a directory at depth 1024 is still listed, but a
            // subdirectory in it is refused.
            if (file.entry.type == FileType::directory && directory.depth >= MAX_DEPTH)
                refuse(shown(file.path) + " lies deeper than " + str(MAX_DEPTH) + " directories");
            claim(file, directory.depth + 1);
        }
    }
    return reached;
}

}  // namespace img::fs

// -- the tree that quorletfs-img ls, cat and copy-out read -----------------------

namespace img::fs {

namespace {

constexpr unsigned char READ_ONLY = 0x01;

// FAT keeps no owner and no mode: every file is shown as Linux shows it
// mounted with umask 022 and without showexec, but with regular files not
// executable; the read-only attribute takes away the write bits.
class VfatTree : public FileTree {
   public:
    explicit VfatTree(const Bytes &bytes) : bytes_(bytes), files_(bytes, vfat_layout(bytes)) {
        known_[0] = files_.root();
        // Recording the root's cluster on FAT32 lets list() refuse a subdirectory that points back
        // to it. The fixed root of FAT12/16 has no cluster to record.
        if (known_[0].first_cluster != 0) directories_[known_[0].first_cluster] = 0;
    }

    FileId root() const override { return {0, 0}; }

    FileStat stat(FileId id) const override {
        const VfatFile &file = find(id);
        FileStat out;
        const bool directory = file.entry.type == FileType::directory;
        out.mode = directory ? S_IFDIR | 0755 : S_IFREG | 0644;
        // Takes the write bits from owner, group and others: 0644 becomes 0444, and 0755 becomes
        // 0555.
        if ((file.attributes & READ_ONLY) != 0) out.mode &= ~0222u;
        out.links = 1;
        out.size = file.size;
        out.mtime = file.mtime;
        if (directory) {
            // As Linux counts them: its own "." and each subdirectory's "..".
            out.links = 2;
            // Reads the directory again at each call, so stat() of a damaged directory can throw
            // as list() does.
            for (const VfatFile &inner : files_.list(file))
                if (inner.entry.type == FileType::directory) out.links++;
            out.size = 0;
            // The size shown is that of the clusters held, not the entry's size field: two
            // clusters of 4096 give 8192.
            for (const FileExtent &extent : files_.extents(file))
                out.size += static_cast<uint64_t>(extent.place.length);
        }
        return out;
    }

    // Besides listing, this makes the entries known to find(): a file can be opened by its id only
    // after its directory was listed here.
    std::vector<NamedFile> list(FileId id) const override {
        const VfatFile directory = find(id);
        std::vector<NamedFile> out;
        for (VfatFile &file : files_.list(directory)) {
            if (file.entry.type == FileType::directory) {
                // A directory entry that names another's clusters (its
                // parent's, in a loop) would make the tree endless.
                auto [held, fresh] = directories_.emplace(file.first_cluster, file.entry.inode);
                // Listing the same directory twice finds its own entry and passes; only a
                // different entry with the same first cluster is refused.
                if (!fresh && held->second != file.entry.inode)
                    disagree(shown(file.path) + " is a directory at cluster " + str(file.first_cluster) +
                             ", where another directory lies");
            }
            // The name is copied here, before the entry is moved into known_ below.
            out.push_back({file.entry.name, {0, file.entry.inode}});
            const uint64_t at = file.entry.inode;
            known_[at] = std::move(file);
        }
        return out;
    }

    // FAT has no symbolic links, so every known file ends here; an unknown id gets the message of
    // find() instead.
    std::string link_target(FileId id) const override { refuse(shown(find(id).path) + " is not a symbolic link"); }

    // extents() checks the whole chain against the size before the first byte goes to out, so a
    // chain of the wrong length gives no partial output.
    void read(FileId id, const std::function<void(const char *, size_t)> &out) const override {
        const VfatFile &file = find(id);
        if (file.entry.type != FileType::regular) refuse(shown(file.path) + " is not a regular file");
        // A chain is exactly as long as its file, its extents in order.
        read_extents(
            bytes_, files_.extents(file), file.size, "vfat: a file's cluster",
            [&](uint64_t) { refuse(shown(file.path) + " maps a byte twice"); }, out);
    }

   private:
    // A file is known by the listing of its directory, which comes first.
    const VfatFile &find(FileId id) const {
        // The reference returned stays good while further directories are listed, since a std::map
        // does not move its elements.
        const auto found = known_.find(id.inode);
        if (found == known_.end()) refuse("no directory listed holds an entry at byte " + str(id.inode));
        return found->second;
    }

    // Only a reference is held, so the region must outlive the tree.
    const Bytes &bytes_;
    VfatFiles files_;
    // Both maps are filled by the const list(), so calls on one tree from several threads need a
    // lock around them.
    mutable std::map<uint64_t, VfatFile> known_;        // by the byte of its short entry; the root at 0
    mutable std::map<uint32_t, uint64_t> directories_;  // a directory's first cluster, and its entry
};

}  // namespace

// The boot sector and the copies of the FAT are checked at once, so Refused for them comes from
// this call; faults in directories show only when they are listed.
std::unique_ptr<FileTree> vfat_tree(const Bytes &bytes) { return std::make_unique<VfatTree>(bytes); }

}  // namespace img::fs
