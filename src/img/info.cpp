// quorletfs-img info: what a volume holds.
#include <sys/types.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "img/commands.h"
#include "img/options.h"
#include "img/output.h"
#include "img/scan.h"
#include "img/volume.h"
#include "img/writer.h"
#include "volume/format.h"
#include "volume/pair.h"

namespace img {

namespace {

// Reports the figures of one volume on stdout, as JSON or as text. info parses the options, opens
// the Volume and runs analyse over it, then info_result combines both with the files' disk usage
// into one InfoResult, which exactly one of the two printers writes. Warnings about a pair the
// server refuses go to stderr before the figures, so stdout holds nothing but the report.
constexpr const char *HELP =
    "usage: quorletfs-img info [--output=json] [-U] INDEX DATA\n"
    "Prints the volume size, the blocks stored, the index's length, the data file's\n"
    "bytes and how many of them lie in stored blocks, the space each file takes on\n"
    "disk, the slots that no block uses, the highest stored offset and the stored\n"
    "share of the volume, and the files that an ended convert left beside them\n"
    "(NAME.convert-tmp), with their sizes: the next convert removes them.\n"
    "--output=json (or --json) prints JSON, with qemu-img info's keys virtual-size,\n"
    "actual-size (both files on disk), filename (the index) and format beside its\n"
    "own; -U (--force-share) reads without the lock, beside a running server, whose\n"
    "writes may change the figures meanwhile.\n";

// "12 KiB", as qemu-img prints sizes.
std::string human_size(off_t bytes) {
    const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    auto value = static_cast<double>(bytes);
    size_t unit = 0;
    // The second condition stops at the last unit, so sizes of 1024 TiB and more stay in TiB
    // instead of indexing past the array. For example, 12288 is divided once and leaves 12 with
    // unit 1, KiB.
    while (value >= 1024 && unit + 1 < sizeof(units) / sizeof(units[0])) {
        value /= 1024;
        unit++;
    }
    char text[32];
    // Three significant digits, with trailing zeros dropped by %g: 1536 gives "1.5 KiB".
    snprintf(text, sizeof(text), "%.3g %s", value, units[unit]);
    return text;
}

// What info shows, for the text and the JSON alike.
struct InfoResult {
    uint64_t stored_blocks, unused_slots, next_slot;
    off_t index_length, data_length, stored_bytes;
    off_t index_disk, data_disk;            // allocated, as st_blocks counts it
    int64_t highest_block, highest_offset;  // -1 when nothing is stored
    double stored_share;                    // of the volume's blocks, 0 to 1
    std::vector<Leftover> leftovers;        // of a convert that was ended
    std::string index_path;
};

// Most figures are copied from the finished report, but the disk sizes and the leftovers are
// looked up here, after the analysis. With -U a running server may write in between, so the two
// groups can describe slightly different moments.
InfoResult info_result(const Volume &volume, const Report &report) {
    // The numeric fields have no default values, so a field added to InfoResult must be assigned
    // here too, or the printers would read an indeterminate value.
    InfoResult result;
    result.stored_blocks = report.stored_blocks;
    // Slots the report counts as unused and as leaked are shown as one sum.
    result.unused_slots = report.unused.count + report.leaked.count;
    result.next_slot = report.next_slot;
    result.index_length = volume.index_length;
    result.data_length = volume.data_length;
    result.stored_bytes = report.stored_bytes;
    result.index_disk = disk_size(volume.index_fd, volume.index_path);
    result.data_disk = disk_size(volume.data_fd, volume.data_path);
    result.highest_block = report.highest_block;
    // Offset of the block's last byte, not its first: highest block 2 gives 3 * BLOCK_SIZE - 1. A
    // negative block means nothing is stored and becomes -1, which both printers test for.
    result.highest_offset = report.highest_block < 0 ? -1 : (report.highest_block + 1) * store::BLOCK_SIZE - 1;
    // Both sides are cast because an integer division would give 0 for any share below one.
    result.stored_share =
        static_cast<double>(report.volume_blocks) / static_cast<double>(store::VOLUME_SIZE / store::BLOCK_SIZE);
    result.index_path = volume.index_path;
    result.leftovers = convert_leftovers(volume.index_path, volume.data_path);
    return result;
}

// Builds a single JSON object over several printf calls: the first opens the brace and only the
// last closes it, so new keys go in between, each with its leading comma. The sum of both files'
// disk sizes appears twice, as disk_size and as actual-size.
void print_info_json(const InfoResult &result) {
    const off_t disk = result.index_disk + result.data_disk;
    // The int64_t braces make each off_t match PRId64, whatever type the platform gives off_t, and
    // refuse to compile if that would narrow. An absent highest offset is printed as null, not -1;
    // the temporary string behind c_str() lives until the printf call ends.
    printf("{\"volume_size\": %" PRId64 ", \"blocks_stored\": %" PRIu64 ", \"data_file_bytes\": %" PRId64
           ", \"stored_bytes\": %" PRId64 ", \"unused_slots\": %" PRIu64
           ", \"highest_offset\": %s"
           ", \"stored_share\": %.8g, \"next_slot\": %" PRIu64 ", \"index_length\": %" PRId64
           ", \"index_disk_size\": %" PRId64 ", \"data_disk_size\": %" PRId64 ", \"disk_size\": %" PRId64,
           int64_t{store::VOLUME_SIZE}, result.stored_blocks, int64_t{result.data_length}, int64_t{result.stored_bytes},
           result.unused_slots, result.highest_offset < 0 ? "null" : std::to_string(result.highest_offset).c_str(),
           result.stored_share, result.next_slot, int64_t{result.index_length}, int64_t{result.index_disk},
           int64_t{result.data_disk}, int64_t{disk});
    // The format adds only the separator, so leftovers_json has to return the key together with
    // its value.
    printf(", %s", leftovers_json(result.leftovers).c_str());
    // qemu-img info's keys, for scripts written for it: its actual-size is
    // what the image's files take on disk, here both of them.
    printf(", \"virtual-size\": %" PRId64 ", \"filename\": %s, \"format\": \"quorlet\", \"actual-size\": %" PRId64
           "}\n",
           int64_t{store::VOLUME_SIZE}, json_string(result.index_path).c_str(), int64_t{disk});
}

void print_info_text(const InfoResult &result) {
    const off_t disk = result.index_disk + result.data_disk;
    printf("volume size:      %" PRId64 " bytes\n", int64_t{store::VOLUME_SIZE});
    printf("blocks stored:    %" PRIu64 "\n", result.stored_blocks);
    printf("index file:       %" PRId64 " bytes, %" PRId64 " on disk\n", int64_t{result.index_length},
           int64_t{result.index_disk});
    printf("data file:        %" PRId64 " bytes, %" PRId64 " of them in stored blocks, %" PRId64 " on disk\n",
           int64_t{result.data_length}, int64_t{result.stored_bytes}, int64_t{result.data_disk});
    printf("disk size:        %" PRId64 " bytes (%s)\n", int64_t{disk}, human_size(disk).c_str());
    printf("unused slots:     %" PRIu64 "\n", result.unused_slots);
    if (result.highest_offset < 0) {
        printf("highest offset:   none (nothing stored)\n");
    } else {
        printf("highest offset:   %" PRId64 " (the last byte of block %" PRId64 ")\n", result.highest_offset,
               result.highest_block);
    }
    // The share is kept as a fraction, which the JSON prints as it is; here 0.125 becomes 12.50%.
    printf("stored share:     %.2f%% of the volume\n", 100 * result.stored_share);
    printf("next new block:   slot %" PRIu64 "\n", result.next_slot);
    // With no leftovers the loop prints nothing, not even a heading.
    for (const Leftover &leftover : result.leftovers)
        printf("leftover:         %s, %" PRId64 " bytes, %" PRId64
               " on disk, left by a convert that was ended (the next convert removes it)\n",
               leftover.path.c_str(), int64_t{leftover.length}, int64_t{leftover.disk_size});
}

}  // namespace

int info(int argc, char *argv[]) {
    VolumeOptions options;
    // A status of zero or more ends the command with that exit code; a negative one means the
    // options were parsed and the work goes on.
    if (int status = parse_volume_options(argc, argv, HELP, PLAIN, &options); status >= 0) return status;
    Volume volume(options.index, options.data, options.force_share ? Access::unlocked : Access::shared);
    Report report = analyse(volume);
    // A foreign pair only draws a warning: its figures are still printed and the exit status stays
    // 0, so a script cannot tell from the status that the server refuses the pair.
    if (std::string cause = foreign_cause(volume, report); !cause.empty())
        fprintf(stderr, "quorletfs-img: warning: %s: the server refuses this pair\n", cause.c_str());
    // The old index is still in place beside a convert's new one: what is
    // shown is the old volume, which the server refuses until the convert
    // is completed.
    if (pair::convert_waits(options.index))
        fprintf(stderr,
                "quorletfs-img: warning: %s: the new index of an interrupted convert waits; the server refuses this "
                "pair until %s completes it\n",
                pair::ready_name(options.index).c_str(), pair::completion_command(options.index, options.data).c_str());
    InfoResult result = info_result(volume, report);
    if (options.json) {
        print_info_json(result);
    } else {
        print_info_text(result);
    }
    return 0;
}

}  // namespace img
