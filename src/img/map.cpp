// quorletfs-img map: where the stored blocks lie in the data file.
#include <sys/types.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "img/commands.h"
#include "img/options.h"
#include "img/reader.h"
#include "img/volume.h"
#include "volume/format.h"

namespace img {

namespace {

// Text for --help; parse_volume_options prints it and map then returns 0 without opening a volume.
constexpr const char *HELP =
    "usage: quorletfs-img map [--all] [--output=json] [-U] INDEX DATA\n"
    "Lists the stored extents in the order of the served file, neighbours merged, as\n"
    "qemu-img map does: offset and length in the served file, the offset of their\n"
    "bytes in the data file, and the data file, in hexadecimal; --all also lists the\n"
    "runs of blocks never written (\"zero\"). --output=json prints qemu-img's list of\n"
    "{start, length, depth, present, zero, data, offset} objects over the whole\n"
    "volume; corrupt entries have \"corrupt\": true and no offset.\n";

// The three readings of an index entry: 0 was never written, a valid slot offset is data, and
// anything else is corrupt.
enum class ExtentType { zero, data, corrupt };

// A run of neighbouring blocks of one type; first and count are in blocks, data_offset in bytes,
// and data_offset means something only for data.
struct Extent {
    ExtentType type;
    uint64_t first, count;
    off_t data_offset;
};

// Extents in served-file order; runs never written only with all, up to the
// end of the volume (or of the index, when that reaches further).
std::vector<Extent> build_map(const Volume &volume, bool all) {
    std::vector<Extent> extents;
    // Appends a run or lengthens the last one. Both must touch in the served file, and data must
    // also continue in the data file: with 4096-byte blocks, a run of 2 blocks at offset 8192
    // takes in the next block only if its entry is 16384. Zero and corrupt runs have no place
    // there, so touching is enough. Calls must come in ascending block order, since only the last
    // extent is looked at.
    auto add = [&extents](ExtentType type, uint64_t block, uint64_t count, off_t entry) {
        if (!extents.empty()) {
            Extent &last = extents.back();
            bool follows = last.type == type && last.first + last.count == block;
            if (follows && (type != ExtentType::data ||
                            last.data_offset + static_cast<off_t>(last.count) * store::BLOCK_SIZE == entry)) {
                last.count += count;
                return;
            }
        }
        extents.push_back({type, block, count, type == ExtentType::data ? entry : 0});
    };
    // The first block not yet covered by a window; a gap between it and the next window is a run
    // never written.
    uint64_t next = 0;
    EntryWindows windows(volume);
    while (windows.next()) {
        if (all && windows.first() > next) add(ExtentType::zero, next, windows.first() - next, 0);
        for (size_t i = 0; i < windows.size(); i++) {
            off_t entry = windows[i];
            // Zero is tested first, so that an entry never written is not judged as a slot offset.
            ExtentType type = entry == 0                    ? ExtentType::zero
                              : store::is_slot_entry(entry) ? ExtentType::data
                                                            : ExtentType::corrupt;
            // Without all, zero blocks are dropped, yet the blocks on either side stay separate
            // extents because their numbers do not touch.
            if (type != ExtentType::zero || all) add(type, windows.first() + i, 1, entry);
        }
        next = windows.first() + windows.size();
    }
    uint64_t end = std::max<uint64_t>(volume.entry_count(), all ? store::VOLUME_SIZE / store::BLOCK_SIZE : 0);
    // The windows may stop short of the end, or there may be none; this closes the list so that it
    // covers the whole volume.
    if (all && end > next) add(ExtentType::zero, next, end - next, 0);
    return extents;
}

// qemu-img map's list: an extent never written is not present and reads as
// zeros; a corrupt entry is present but has no place in the data file.
void print_map_json(const std::vector<Extent> &extents) {
    printf("[");
    // Empty before the first object only, so an empty list prints as a bare pair of brackets.
    const char *separator = "";
    for (const Extent &extent : extents) {
        auto start = static_cast<int64_t>(extent.first) * store::BLOCK_SIZE;
        auto length = static_cast<int64_t>(extent.count) * store::BLOCK_SIZE;
        bool zero = extent.type == ExtentType::zero;
        printf("%s{ \"start\": %" PRId64 ", \"length\": %" PRId64
               ", \"depth\": 0, \"present\": %s, \"zero\": %s, \"data\": %s",
               separator, start, length, zero ? "false" : "true", zero ? "true" : "false", zero ? "false" : "true");
        if (extent.type == ExtentType::data) printf(", \"offset\": %" PRId64, int64_t{extent.data_offset});
        if (extent.type == ExtentType::corrupt) printf(", \"corrupt\": true");
        printf("}");
        separator = ",\n";
    }
    printf("]\n");
}

// qemu-img map's table, offsets in hexadecimal.
void print_map_text(const std::vector<Extent> &extents, const std::string &data_path) {
    printf("%-16s%-16s%-16s%s\n", "Offset", "Length", "Mapped to", "File");
    for (const Extent &extent : extents) {
        auto offset = static_cast<uint64_t>(extent.first) * store::BLOCK_SIZE;
        auto length = static_cast<uint64_t>(extent.count) * store::BLOCK_SIZE;
        if (extent.type == ExtentType::data) {
            // The # flag puts 0x before nonzero values only, so offset 0 prints as a plain 0.
            printf("%#-16" PRIx64 "%#-16" PRIx64 "%#-16" PRIx64 "%s\n", offset, length,
                   static_cast<uint64_t>(extent.data_offset), data_path.c_str());
        } else {
            printf("%#-16" PRIx64 "%#-16" PRIx64 "%s\n", offset, length,
                   extent.type == ExtentType::zero ? "zero" : "corrupt");
        }
    }
}

}  // namespace

int map(int argc, char *argv[]) {
    VolumeOptions options;
    // A status of 0 (help printed) or 1 (usage error) ends the command here; -1 goes on.
    if (int status = parse_volume_options(argc, argv, HELP, ALL, &options); status >= 0) return status;
    Volume volume(options.index, options.data, options.force_share ? Access::unlocked : Access::shared);
    // The JSON list covers the whole volume, as qemu-img's does.
    std::vector<Extent> extents = build_map(volume, options.all || options.json);
    if (options.json) {
        print_map_json(extents);
    } else {
        // The text table leaves out never-written runs unless --all was given.
        print_map_text(extents, volume.data_path);
    }
    return 0;
}

}  // namespace img
