// quorletfs-img sparsify: a convert to a volume that leaves out the blocks
// that no filesystem inside uses. Sections: arguments; the regions and what
// to leave out; the report; the command's steps.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "img/commands.h"
#include "img/fs/ext.h"
#include "img/options.h"
#include "img/output.h"
#include "img/partitions.h"
#include "img/progress.h"
#include "img/reader.h"
#include "img/volume.h"
#include "img/writer.h"
#include "volume/format.h"

namespace img {

namespace {

constexpr const char *HELP =
    "usage: quorletfs-img sparsify [-p] [-q] [--output=json] INDEX DATA [NEW_INDEX NEW_DATA]\n"
    "Converts a volume to a volume, as convert does, leaving out every block that no\n"
    "filesystem inside uses: in place, or into a new pair (which must not exist).\n"
    "It finds an MBR or GPT partition table, or a filesystem filling the volume,\n"
    "with libblkid, and reads the block bitmaps of each ext2, ext3 and ext4 with\n"
    "libext2fs; a 4096-byte block is left out when every filesystem block in it is\n"
    "free. Everything else is kept as it is, except blocks of zeros. Only the index,\n"
    "the bitmaps and the blocks kept are read.\n"
    "A filesystem whose journal needs recovery, that is marked as having errors or\n"
    "was not cleanly unmounted, or that has a feature libext2fs cannot open, is\n"
    "refused, and nothing is written: run e2fsck on it first.\n"
    "Prints, for each region, its filesystem and the blocks kept, left out as free\n"
    "and left out as zeros (--output=json: as JSON). -p shows a progress bar (by\n"
    "default only on a terminal), -q prints nothing. A volume that a server holds\n"
    "is refused, and so is -U. An interruption leaves the old volume, the new one\n"
    "or an interrupted convert, which the same command completes.\n";

constexpr uint64_t VOLUME_BLOCKS = store::VOLUME_SIZE / store::BLOCK_SIZE;

struct Arguments {
    bool json = false, progress = false, quiet = false;
    std::string index, data, new_index, new_data;
    bool in_place = true;
};

std::optional<Arguments> parse_arguments(int argc, char *argv[]) {
    OptionParser parser(argc, argv, "hpqU",
                        {{"json", no_argument, 'j'},
                         {"output", required_argument, 'o'},
                         {"quiet", no_argument, 'q'},
                         {"force-share", no_argument, 'U'},
                         {"help", no_argument, 'h'}});
    Arguments args;
    for (int c; (c = parser.next()) != -1;) {
        const std::string &value = parser.value();
        if (c == 'h') {
            fputs(HELP, stdout);
            return std::nullopt;
        } else if (c == 'j' || c == 'o') {
            std::optional<bool> json = json_output(c, value);
            if (!json) throw Error("sparsify: " + unknown_output(value));
            args.json = *json;
        } else if (c == 'p') {
            args.progress = true;
        } else if (c == 'q') {
            args.quiet = true;
        } else if (c == 'U') {
            throw Error(
                "sparsify: -U is refused: it reads a volume beside a running server, whose writes would "
                "be lost; unmount it first");
        } else {
            throw Error("sparsify: " + parser.unknown() + " (see --help)");
        }
    }
    if (args.progress && args.quiet) throw Error(std::string("sparsify: ") + PROGRESS_AND_QUIET + " (see --help)");
    std::vector<std::string> paths = parser.operands();
    if (paths.size() != 2 && paths.size() != 4)
        throw Error("sparsify: expects INDEX DATA [NEW_INDEX NEW_DATA] (see --help)");
    args.index = paths[0];
    args.data = paths[1];
    args.new_index = paths.size() == 4 ? paths[2] : paths[0];
    args.new_data = paths.size() == 4 ? paths[3] : paths[1];
    if (args.new_index == args.new_data || same_file(args.new_index, args.new_data))
        throw Error("sparsify: the new index and data file must be two files");
    bool index_same = args.new_index == args.index || same_file(args.new_index, args.index);
    bool data_same = args.new_data == args.data || same_file(args.new_data, args.data);
    if (index_same != data_same) throw Error("sparsify: the new pair must be both the volume itself or both new files");
    args.in_place = index_same;
    if (!args.in_place) {
        for (const std::string &path : {args.new_index, args.new_data}) {
            struct stat st;
            if (lstat(path.c_str(), &st) == 0)
                throw Error("sparsify: " + path + " exists; give new names, or sparsify the volume in place");
        }
    }
    return args;
}

// A stretch of the served file as the report shows it: a partition (or the
// filesystem that fills the volume), or everything outside them.
struct Region {
    std::string name;  // "partition 1", "volume", "outside partitions"
    off_t start = 0, length = 0;
    int number = 0;
    std::string type;
    bool filesystem = false;  // ext2/3/4, whose free blocks are left out
    uint64_t stored = 0, kept = 0, free = 0;
    uint64_t zeros() const { return stored - kept - free; }
};

bool is_ext(const std::string &type) { return type == "ext2" || type == "ext3" || type == "ext4"; }

struct Plan {
    std::string table;
    std::vector<Region> regions;  // by start; the last one is outside them all
    std::vector<bool> unused;     // by block of the served file: left out as free
};

// Marks the 4096-byte blocks of the served file that lie wholly inside one
// of a region's unused ranges: one that shares bytes with what is used is
// kept.
void mark_unused(const Region &region, const fs::Usage &usage, std::vector<bool> &unused) {
    const off_t block = store::BLOCK_SIZE;
    for (const fs::Range &range : usage.unused) {
        const off_t start = region.start + range.start, end = start + range.length;
        for (off_t v = (start + block - 1) / block; (v + 1) * block <= end; v++) unused[static_cast<size_t>(v)] = true;
    }
}

Plan make_plan(const Source &source) {
    Layout layout = find_layout(source);
    Plan plan;
    plan.table = layout.table;
    plan.unused.assign(static_cast<size_t>(VOLUME_BLOCKS), false);
    for (const Partition &partition : layout.partitions) {
        Region region;
        region.name = partition.number == 0 ? "volume" : "partition " + std::to_string(partition.number);
        region.start = partition.start;
        region.length = partition.length;
        region.number = partition.number;
        region.type = partition.type;
        region.filesystem = is_ext(partition.type);
        // A block that another partition holds too is not free for it.
        for (const Region &other : plan.regions)
            if (other.start + other.length > region.start && (region.filesystem || other.filesystem))
                throw Error(source.name() + ": " + other.name + " and " + region.name +
                            " overlap; nothing was written");
        plan.regions.push_back(region);
    }
    for (Region &region : plan.regions) {
        if (!region.filesystem) continue;
        std::string name = source.name() + ": " + region.name + " (" + region.type + ")";
        mark_unused(region, fs::ext_usage(RegionBytes(source, region.start, region.length), name), plan.unused);
    }
    Region outside;
    outside.name = layout.table.empty() ? "beyond 1 GiB" : "outside partitions";
    plan.regions.push_back(outside);
    return plan;
}

// The region whose bytes a block begins in.
size_t region_of(const Plan &plan, uint64_t block) {
    auto at = static_cast<off_t>(block) * store::BLOCK_SIZE;
    for (size_t i = 0; i + 1 < plan.regions.size(); i++) {
        const Region &region = plan.regions[i];
        if (at >= region.start && at < region.start + region.length) return i;
    }
    return plan.regions.size() - 1;
}

bool left_out(const Plan &plan, uint64_t block) { return block < VOLUME_BLOCKS && plan.unused[block]; }

// Counts the stored blocks of each region, and those left out as free, from
// the index alone.
void count_stored(const Volume &volume, Plan &plan) {
    EntryWindows windows(volume);
    while (windows.next())
        for (size_t i = 0; i < windows.size(); i++) {
            if (windows[i] == 0) continue;
            uint64_t block = windows.first() + i;
            Region &region = plan.regions[region_of(plan, block)];
            region.stored++;
            if (left_out(plan, block)) region.free++;
        }
}

void print_json(const Plan &plan, off_t data_length) {
    printf("{\"table\": %s, \"regions\": [", plan.table.empty() ? "null" : json_string(plan.table).c_str());
    uint64_t kept = 0, free = 0, zeros = 0;
    const char *comma = "";
    for (const Region &region : plan.regions) {
        printf("%s{\"region\": %s", comma, json_string(region.name).c_str());
        if (&region != &plan.regions.back())
            printf(", \"start\": %" PRId64 ", \"length\": %" PRId64 ", \"partition\": %d, \"type\": %s",
                   int64_t{region.start}, int64_t{region.length}, region.number,
                   region.type.empty() ? "null" : json_string(region.type).c_str());
        printf(", \"blocks_kept\": %" PRIu64 ", \"dropped_free\": %" PRIu64 ", \"dropped_zero\": %" PRIu64 "}",
               region.kept, region.free, region.zeros());
        kept += region.kept;
        free += region.free;
        zeros += region.zeros();
        comma = ", ";
    }
    printf("], \"blocks_kept\": %" PRIu64 ", \"dropped_free\": %" PRIu64 ", \"dropped_zero\": %" PRIu64
           ", \"data_file_bytes\": %" PRId64 "}\n",
           kept, free, zeros, int64_t{data_length});
}

void print_text(const Plan &plan, off_t data_length) {
    printf("%-20s %-12s %-12s %-8s %10s %10s %10s\n", "region", "start", "length", "type", "kept", "free", "zeros");
    uint64_t kept = 0, free = 0, zeros = 0;
    for (const Region &region : plan.regions) {
        bool outside = &region == &plan.regions.back();
        // Without a table, the volume's region holds every block it serves.
        if (outside && plan.table.empty() && region.stored == 0) continue;
        printf("%-20s %-12s %-12s %-8s %10" PRIu64 " %10" PRIu64 " %10" PRIu64 "\n", region.name.c_str(),
               outside ? "-" : std::to_string(region.start).c_str(),
               outside ? "-" : std::to_string(region.length).c_str(),
               outside               ? "-"
               : region.type.empty() ? "unknown"
                                     : region.type.c_str(),
               region.kept, region.free, region.zeros());
        kept += region.kept;
        free += region.free;
        zeros += region.zeros();
    }
    printf("%-20s %-12s %-12s %-8s %10" PRIu64 " %10" PRIu64 " %10" PRIu64 "\n", "total", "", "", "", kept, free,
           zeros);
    printf("new data file: %" PRId64 " bytes\n", int64_t{data_length});
}

}  // namespace

int sparsify(int argc, char *argv[]) {
    std::optional<Arguments> parsed = parse_arguments(argc, argv);
    if (!parsed) return 0;
    const Arguments &args = *parsed;
    // The same command again completes an interrupted convert or sparsify
    // into the destination, and does only that.
    if (complete_earlier(args.new_index, args.new_data, args.quiet)) return 0;
    Volume volume(args.index, args.data, Access::shared);
    const Source source(volume);
    Plan plan = make_plan(source);
    count_stored(volume, plan);

    remove_on_signal();
    Output index, data;
    // In place the old files are ours already: the shared lock keeps any
    // server from starting on them.
    open_output(index, args.new_index, 0, args.in_place, args.in_place);
    open_output(data, args.new_data, 1, args.in_place, args.in_place);
    Progress progress("sparsifying", source.blocks(), progress_shown(args.progress, args.quiet));
    Reader kept(source, [&plan](uint64_t block) { return !left_out(plan, block); });
    copy_to_volume(kept, index, data, progress,
                   [&plan](uint64_t block) { plan.regions[region_of(plan, block)].kept++; });
    off_t data_length = lseek(data.fd.get(), 0, SEEK_END);
    install_volume(index, data);
    if (args.quiet) return 0;
    if (args.json) {
        print_json(plan, data_length);
    } else {
        print_text(plan, data_length);
    }
    return 0;
}

}  // namespace img
