// quorletfs-img sparsify: a convert to a volume that leaves out the blocks
// that no filesystem inside uses. Sections: arguments; the regions, what
// lies in each and what to leave out; the report; the command's steps.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "img/commands.h"
#include "img/fs/btrfs.h"
#include "img/fs/ext.h"
#include "img/fs/lvm.h"
#include "img/fs/swap.h"
#include "img/fs/vfat.h"
#include "img/fs/xfs.h"
#include "img/options.h"
#include "img/output.h"
#include "img/partitions.h"
#include "img/progress.h"
#include "img/reader.h"
#include "img/regions.h"
#include "img/volume.h"
#include "img/writer.h"
#include "volume/format.h"

namespace img {

namespace {

constexpr const char *HELP =
    "usage: quorletfs-img sparsify [-p] [-q] [--output=json] [--dry-run] [--force] INDEX DATA\n"
    "                              [NEW_INDEX NEW_DATA]\n"
    "Converts a volume to a volume, as convert does, leaving out every block that no\n"
    "filesystem inside uses: in place, or into a new pair (which must not exist).\n"
    "It finds an MBR or GPT partition table, or a filesystem filling the volume,\n"
    "with libblkid, and reads each partition by its type:\n"
    "  ext2/3/4  the free blocks of its block bitmaps (libext2fs)\n"
    "  swap      every page after the header page; a hibernated one is kept\n"
    "  vfat      the clusters free in the FAT that no file's chain reaches\n"
    "  xfs       the free extents of each allocation group's free-space b-trees\n"
    "  btrfs     the space no chunk maps, and the space in chunks no extent uses\n"
    "  LVM2      the extents no logical volume uses; each linear logical volume is\n"
    "            then read as a disk of its own, by the filesystem in it\n"
    "LUKS, md RAID members, thin pools, snapshots and whatever else is not\n"
    "understood are kept whole, and the table says so. A 4096-byte block is left\n"
    "out only when all of it is unused. Everything else is kept as it is, except\n"
    "blocks of zeros. Only the index, the metadata, the blocks kept and, for the\n"
    "stale-signature rule below, an ext filesystem's free blocks are read.\n"
    "A block is unused only where that free space holds it and a second reading, of\n"
    "what the files and the metadata reach and of no free-space structure, finds\n"
    "nothing that uses it: every inode table slot and each inode's map (ext), the\n"
    "inode b-trees with every inode's forks (xfs), every tree that the root tree\n"
    "names with each file's extents (btrfs), every directory entry with its chain\n"
    "(vfat), each walked from the root; an LVM2 metadata area's ring and every copy\n"
    "of it (a swap area has no second reading). Where they disagree, where a journal\n"
    "or log needs recovery, or where a filesystem is marked as having errors or was\n"
    "not cleanly unmounted, the whole sparsify is refused, naming the partition and\n"
    "the rule, and nothing is written: run that filesystem's fsck first. A filesystem\n"
    "whose free blocks hold far more bytes than it ever wrote by its own counters (a\n"
    "stale signature over other data) is refused too, unless --force.\n"
    "Prints, for each region (a partition, a logical volume), its start and length\n"
    "in bytes, its type, the 4096-byte blocks kept, left out as free and left out as\n"
    "zeros, and what was not inspected and why, then the totals, also in MiB\n"
    "(--output=json: as JSON). --dry-run prints the same and writes nothing.\n"
    "-p shows a progress bar (by default only on a terminal), -q prints nothing. A\n"
    "volume that a server holds is refused, and so is -U. An interruption leaves the\n"
    "old volume, the new one or an interrupted convert, which the same command\n"
    "completes.\n";

constexpr uint64_t VOLUME_BLOCKS = store::VOLUME_SIZE / store::BLOCK_SIZE;

struct Arguments {
    bool json = false, progress = false, quiet = false, dry_run = false, force = false;
    std::string index, data, new_index, new_data;
    bool in_place = true;
};

std::optional<Arguments> parse_arguments(int argc, char *argv[]) {
    OptionParser parser(argc, argv, "hpqU",
                        {{"json", no_argument, 'j'},
                         {"output", required_argument, 'o'},
                         {"quiet", no_argument, 'q'},
                         {"dry-run", no_argument, 'n'},
                         {"force", no_argument, 'F'},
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
        } else if (c == 'n') {
            args.dry_run = true;
        } else if (c == 'F') {
            args.force = true;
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

// -- the regions, what lies in each and what to leave out --------------------------

constexpr size_t NO_REGION = SIZE_MAX;

// A stretch of the served file as the report shows it: a partition (or the
// filesystem that fills the volume), a logical volume in one, or everything
// outside them.
struct Region {
    std::string name;   // "partition 1", "volume", "partition 2/vg0/root", "outside partitions"
    std::string label;  // how messages name it: "partition 2 (LVM2_member): vg0/root (ext4)"
    // Its bytes in the served file, in order: one piece for a partition, a
    // logical volume's extents for one.
    std::vector<fs::Range> pieces;
    int number = 0;
    std::string type;
    size_t parent = NO_REGION;      // the partition a logical volume lies in
    std::string not_inspected;      // what was kept whole without looking, and why
    std::string doubt;              // a rule that refuses it unless --force
    std::vector<fs::Range> unused;  // in the served file
    uint64_t stored = 0, kept = 0, free = 0;
    uint64_t zeros() const { return stored - kept - free; }
    off_t start() const { return pieces.empty() ? 0 : pieces.front().start; }
    off_t length() const {
        off_t length = 0;
        for (const fs::Range &piece : pieces) length += piece.length;
        return length;
    }
};

struct Plan {
    std::string table;
    std::vector<Region> regions;  // partitions by start, each followed by its logical volumes; the
                                  // last one is outside them all
    std::vector<uint32_t> owner;  // by block of the served file: the region its first byte is counted in
    std::vector<bool> unused;     // by block of the served file: left out as free
};

// ranges without what holes cover.
std::vector<fs::Range> without(const std::vector<fs::Range> &ranges, std::vector<fs::Range> holes) {
    std::sort(holes.begin(), holes.end(), [](const fs::Range &a, const fs::Range &b) { return a.start < b.start; });
    std::vector<fs::Range> out;
    for (const fs::Range &range : ranges) {
        off_t at = range.start;
        const off_t end = range.start + range.length;
        for (const fs::Range &hole : holes) {
            if (hole.start + hole.length <= at || hole.start >= end) continue;
            if (hole.start > at) out.push_back({at, hole.start - at});
            at = std::max(at, hole.start + hole.length);
        }
        if (at < end) out.push_back({at, end - at});
    }
    return out;
}

bool is_ext(const std::string &type) { return type == "ext2" || type == "ext3" || type == "ext4"; }

using ReadRegion = fs::Usage (*)(const fs::Bytes &);

// The reader of each type libblkid names, but ext's, which also takes the
// name its messages begin with. "swsuspend" is a swap area that holds a
// hibernated system: its reader says so and keeps it.
constexpr struct {
    const char *type;
    ReadRegion read;
} READERS[] = {{"swap", fs::swap_usage}, {"swsuspend", fs::swap_usage}, {"vfat", fs::vfat_usage},
               {"xfs", fs::xfs_usage},   {"btrfs", fs::btrfs_usage},    {"LVM2_member", fs::lvm_usage}};

// Whether a type's free space is looked for: partitions that share bytes with
// one are refused.
bool has_reader(const std::string &type) {
    return is_ext(type) || std::any_of(std::begin(READERS), std::end(READERS),
                                       [&type](const auto &reader) { return type == reader.type; });
}

// What lies in a region of a type. Types without a reader are kept whole,
// and so is a volume group inside a logical volume, which would let a disk
// hold itself.
fs::Usage read_region(const fs::Bytes &bytes, const std::string &type, bool in_volume_group) {
    fs::Usage kept;
    if (is_ext(type)) return fs::ext_usage(bytes, type);
    if (type == "LVM2_member" && in_volume_group) {
        kept.not_inspected = "lvm: nested volume group not understood";
        return kept;
    }
    for (const auto &reader : READERS)
        if (type == reader.type) return reader.read(bytes);
    if (type == "crypto_LUKS") {
        kept.not_inspected = "LUKS: encrypted";
    } else if (type == "linux_raid_member") {
        kept.not_inspected = "md: not understood";
    } else if (type.empty()) {
        kept.not_inspected = "unknown: no filesystem found";
    } else {
        kept.not_inspected = type + ": not understood";
    }
    return kept;
}

// Reads the region that bytes holds (plan.regions[index]), and then each
// region found in it, as a disk of its own. A reader's refusal ends the
// command, naming the region.
void look_into(const Source &source, const fs::Bytes &bytes, Plan &plan, size_t index) {
    const Region outer = plan.regions[index];
    auto refused = [&source](const std::string &label, const fs::Refused &refusal) {
        return Error(source.name() + ": " + label + ": " + refusal.what());
    };
    fs::Usage usage;
    try {
        usage = read_region(bytes, outer.type, outer.parent != NO_REGION);
    } catch (const fs::Refused &refusal) {
        throw refused(outer.label, refusal);
    }
    plan.regions[index].not_inspected = usage.not_inspected;
    plan.regions[index].doubt = usage.doubt;
    plan.regions[index].unused = through_all(usage.unused, outer.pieces);
    for (const fs::Child &child : usage.children) {
        Region inner;
        inner.name = outer.name + "/" + child.name;
        inner.label = outer.label + ": " + child.name;
        inner.number = outer.number;
        inner.parent = index;
        inner.pieces = through_all(child.pieces, outer.pieces);
        if (!child.not_inspected.empty()) {
            inner.not_inspected = child.not_inspected;
            plan.regions.push_back(inner);
            continue;
        }
        PieceBytes child_bytes(bytes, child.pieces);
        try {
            inner.type = region_type(child_bytes);
        } catch (const fs::Refused &refusal) {
            throw refused(inner.label, refusal);
        }
        inner.label += " (" + (inner.type.empty() ? std::string("unknown") : inner.type) + ")";
        plan.regions.push_back(inner);
        look_into(source, child_bytes, plan, plan.regions.size() - 1);
    }
}

// The blocks of the served file that a range touches, and those that lie
// wholly inside it, as [first, end).
std::pair<uint64_t, uint64_t> blocks_touched(const fs::Range &range) {
    const off_t block = store::BLOCK_SIZE;
    return {static_cast<uint64_t>(range.start / block),
            static_cast<uint64_t>((range.start + range.length + block - 1) / block)};
}
std::pair<uint64_t, uint64_t> blocks_inside(const fs::Range &range) {
    const off_t block = store::BLOCK_SIZE;
    const auto first = static_cast<uint64_t>((range.start + block - 1) / block);
    return {first, std::max(first, static_cast<uint64_t>((range.start + range.length) / block))};
}

// Marks what to leave out: a block that lies wholly inside an unused range
// of one region, and that no other region claims any byte of. A region
// claims its bytes but those of the regions inside it, which decide for
// themselves.
void mark_unused(Plan &plan) {
    constexpr uint32_t NOBODY = UINT32_MAX, SEVERAL = UINT32_MAX - 1;
    const size_t outside = plan.regions.size() - 1;
    std::vector<uint32_t> claimed(static_cast<size_t>(VOLUME_BLOCKS), NOBODY), proved = claimed;
    plan.owner.assign(static_cast<size_t>(VOLUME_BLOCKS), static_cast<uint32_t>(outside));
    auto mark = [](std::vector<uint32_t> &marks, uint64_t block, uint32_t region) {
        uint32_t &mark = marks[static_cast<size_t>(block)];
        mark = mark == NOBODY || mark == region ? region : SEVERAL;
    };
    // Backwards, so that of two partitions that overlap (neither read) the
    // first counts a block that both hold.
    for (size_t i = outside; i-- > 0;) {
        const Region &region = plan.regions[i];
        const auto id = static_cast<uint32_t>(i);
        std::vector<fs::Range> inner;
        for (const Region &other : plan.regions)
            if (other.parent == i) inner.insert(inner.end(), other.pieces.begin(), other.pieces.end());
        for (const fs::Range &own : without(region.pieces, inner)) {
            auto [first, end] = blocks_touched(own);
            for (uint64_t b = first; b < std::min(end, VOLUME_BLOCKS); b++) {
                mark(claimed, b, id);
                if (static_cast<off_t>(b) * store::BLOCK_SIZE >= own.start) plan.owner[static_cast<size_t>(b)] = id;
            }
        }
        for (const fs::Range &range : region.unused) {
            auto [first, end] = blocks_inside(range);
            for (uint64_t b = first; b < std::min(end, VOLUME_BLOCKS); b++) mark(proved, b, id);
        }
    }
    plan.unused.assign(static_cast<size_t>(VOLUME_BLOCKS), false);
    for (size_t b = 0; b < proved.size(); b++) plan.unused[b] = proved[b] < SEVERAL && proved[b] == claimed[b];
}

Plan make_plan(const Source &source, bool force, bool quiet) {
    const RegionBytes disk(source, 0, source.size());
    Layout layout = find_layout(disk);
    Plan plan;
    plan.table = layout.table;
    for (const Partition &partition : layout.partitions) {
        Region region;
        region.name = partition.number == 0 ? "volume" : "partition " + std::to_string(partition.number);
        region.label = region.name + " (" + (partition.type.empty() ? "unknown" : partition.type) + ")";
        region.pieces = {{partition.start, partition.length}};
        region.number = partition.number;
        region.type = partition.type;
        // A block that another partition holds too is not free for it.
        for (const Region &other : plan.regions)
            if (other.start() + other.length() > region.start() && (has_reader(region.type) || has_reader(other.type)))
                throw Error(source.name() + ": " + other.name + " and " + region.name +
                            " overlap; nothing was written");
        plan.regions.push_back(region);
    }
    // Logical volumes follow their partition.
    std::vector<Region> partitions;
    partitions.swap(plan.regions);
    for (const Region &partition : partitions) {
        plan.regions.push_back(partition);
        const RegionBytes bytes(source, partition.start(), partition.length());
        look_into(source, bytes, plan, plan.regions.size() - 1);
    }
    // A doubt is a rule of its own, which --force overrides; a refusal is not.
    for (const Region &region : plan.regions) {
        if (region.doubt.empty()) continue;
        const std::string said = source.name() + ": " + region.label + ": " + region.doubt;
        if (!force) throw Error(said);
        if (!quiet)
            fprintf(stderr, "quorletfs-img: warning: --force: %s; its free blocks are left out all the same\n",
                    said.c_str());
    }
    Region outside;
    outside.name = layout.table.empty() ? "beyond 1 GiB" : "outside partitions";
    plan.regions.push_back(outside);
    mark_unused(plan);
    return plan;
}

// The region whose bytes a block begins in.
size_t region_of(const Plan &plan, uint64_t block) {
    return block < VOLUME_BLOCKS ? plan.owner[static_cast<size_t>(block)] : plan.regions.size() - 1;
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

// What a sparsify would keep, read as copy_to_volume reads it: the blocks
// not left out that are not all zeros.
void count_kept(Reader &reader, Plan &plan, Progress &progress) {
    const uint64_t end = reader.source().blocks();
    constexpr size_t TRANSFER = 256;
    std::vector<char> bytes(TRANSFER * store::BLOCK_SIZE), stored;
    for (uint64_t first = 0; (first = reader.next_stored(first, end)) < end;) {
        progress.update(first);
        const auto count = static_cast<size_t>(std::min<uint64_t>(TRANSFER, end - first));
        reader.read(first, count, bytes.data(), stored);
        for (size_t i = 0; i < count; i++)
            if (!all_zero(&bytes[i * store::BLOCK_SIZE], store::BLOCK_SIZE))
                plan.regions[region_of(plan, first + i)].kept++;
        first += count;
    }
    progress.update(end);
}

// -- the report -----------------------------------------------------------------------

void print_json(const Plan &plan, off_t data_length, bool dry_run) {
    printf("{\"table\": %s, \"regions\": [", plan.table.empty() ? "null" : json_string(plan.table).c_str());
    uint64_t kept = 0, free = 0, zeros = 0;
    const char *comma = "";
    for (const Region &region : plan.regions) {
        printf("%s{\"region\": %s", comma, json_string(region.name).c_str());
        if (&region != &plan.regions.back())
            printf(", \"start\": %" PRId64 ", \"length\": %" PRId64 ", \"partition\": %d, \"type\": %s",
                   int64_t{region.start()}, int64_t{region.length()}, region.number,
                   region.type.empty() ? "null" : json_string(region.type).c_str());
        printf(", \"blocks_kept\": %" PRIu64 ", \"dropped_free\": %" PRIu64 ", \"dropped_zero\": %" PRIu64
               ", \"not_inspected\": %s}",
               region.kept, region.free, region.zeros(),
               region.not_inspected.empty() ? "null" : json_string(region.not_inspected).c_str());
        kept += region.kept;
        free += region.free;
        zeros += region.zeros();
        comma = ", ";
    }
    printf("], \"blocks_kept\": %" PRIu64 ", \"dropped_free\": %" PRIu64 ", \"dropped_zero\": %" PRIu64
           ", \"data_file_bytes\": %" PRId64 ", \"dry_run\": %s, \"block_size\": %" PRId64 "}\n",
           kept, free, zeros, int64_t{data_length}, dry_run ? "true" : "false", int64_t{store::BLOCK_SIZE});
}

// bytes in MiB, to a tenth.
std::string mib(double bytes) {
    char text[32];
    snprintf(text, sizeof(text), "%.1f MiB", bytes / (1 << 20));
    return text;
}

void print_text(const Plan &plan, off_t data_length, bool dry_run) {
    // Starts and lengths are bytes of the served file; the counts are its
    // blocks, which the lines below the table say and turn into MiB.
    const char *row = "%-24s %-15s %-15s %-17s %10s %10s %10s  %s\n";
    printf(row, "region", "start (bytes)", "length (bytes)", "type", "kept", "free", "zeros", "not inspected");
    uint64_t kept = 0, free = 0, zeros = 0;
    for (const Region &region : plan.regions) {
        bool outside = &region == &plan.regions.back();
        // Without a table, the volume's region holds every block it serves.
        if (outside && plan.table.empty() && region.stored == 0) continue;
        printf(row, region.name.c_str(), outside ? "-" : std::to_string(region.start()).c_str(),
               outside ? "-" : std::to_string(region.length()).c_str(),
               outside               ? "-"
               : region.type.empty() ? "unknown"
                                     : region.type.c_str(),
               std::to_string(region.kept).c_str(), std::to_string(region.free).c_str(),
               std::to_string(region.zeros()).c_str(),
               region.not_inspected.empty() ? "-" : region.not_inspected.c_str());
        kept += region.kept;
        free += region.free;
        zeros += region.zeros();
    }
    printf(row, "total", "", "", "", std::to_string(kept).c_str(), std::to_string(free).c_str(),
           std::to_string(zeros).c_str(), "");
    const double block = store::BLOCK_SIZE;
    printf("kept, free and zeros count %" PRId64 "-byte blocks: %s kept, %s left out as free, %s as zeros\n",
           int64_t{store::BLOCK_SIZE}, mib(static_cast<double>(kept) * block).c_str(),
           mib(static_cast<double>(free) * block).c_str(), mib(static_cast<double>(zeros) * block).c_str());
    printf("new data file: %" PRId64 " bytes, %s%s\n", int64_t{data_length},
           mib(static_cast<double>(data_length)).c_str(), dry_run ? " (a dry run: nothing was written)" : "");
}

}  // namespace

// -- the command's steps ----------------------------------------------------------------

int sparsify(int argc, char *argv[]) {
    std::optional<Arguments> parsed = parse_arguments(argc, argv);
    if (!parsed) return 0;
    const Arguments &args = *parsed;
    // The same command again completes an interrupted convert or sparsify
    // into the destination, and does only that; a dry run leaves it waiting.
    if (!args.dry_run && complete_earlier(args.new_index, args.new_data, args.quiet)) return 0;
    Volume volume(args.index, args.data, Access::shared);
    const Source source(volume);
    Plan plan = make_plan(source, args.force, args.quiet);
    count_stored(volume, plan);

    Reader kept(source, [&plan](uint64_t block) { return !left_out(plan, block); });
    kept.read_ahead();
    Progress progress(args.dry_run ? "reading" : "sparsifying", source.blocks(),
                      progress_shown(args.progress, args.quiet));
    off_t data_length = 0;
    if (args.dry_run) {
        count_kept(kept, plan, progress);
        uint64_t blocks = 0;
        for (const Region &region : plan.regions) blocks += region.kept;
        // Slot 0 is never used: a volume that keeps blocks begins at slot 1.
        data_length = blocks == 0 ? 0 : static_cast<off_t>(blocks + 1) * store::BLOCK_SIZE;
    } else {
        remove_on_signal();
        Output index, data;
        // In place the old files are ours already: the shared lock keeps any
        // server from starting on them.
        open_output(index, args.new_index, 0, args.in_place, args.in_place);
        open_output(data, args.new_data, 1, args.in_place, args.in_place);
        copy_to_volume(kept, index, data, progress,
                       [&plan](uint64_t block) { plan.regions[region_of(plan, block)].kept++; });
        data_length = lseek(data.fd.get(), 0, SEEK_END);
        install_volume(index, data);
    }
    if (args.quiet) return 0;
    if (args.json) {
        print_json(plan, data_length, args.dry_run);
    } else {
        print_text(plan, data_length, args.dry_run);
    }
    return 0;
}

}  // namespace img
