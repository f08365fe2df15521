// quorletfs-img measure: the space that a convert's output would take.
// Sections: arguments; what a convert would write; printing; the command.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "img/commands.h"
#include "img/options.h"
#include "img/reader.h"
#include "img/size.h"
#include "volume/format.h"

namespace img {

namespace {

constexpr const char *HELP =
    "usage: quorletfs-img measure [--output=json] [-O FORMAT] (--size N | [-f FORMAT] [--exact] [-U] SRC...)\n"
    "Prints the space that quorletfs-img convert -O FORMAT would take for SRC (a raw\n"
    "image, or a volume: INDEX DATA), or for a new image of N bytes, on a file system\n"
    "of 4 KiB blocks that keeps holes: \"required\" as the source stands (N bytes: none\n"
    "written), \"fully allocated\" with every block written. N may end in B, K, M, G,\n"
    "T, P or E (powers of 1024) and must be 1G, the only size that a volume has.\n"
    "For FORMAT quorlet (-O defaults to raw) also the lengths of the new index and\n"
    "data file. For a volume, also the space that its files take now and what a\n"
    "compaction (convert -O quorlet into a new volume) would save.\n"
    "By default nothing of the data is read: what is stored is what the index (of a\n"
    "volume) or the file system (a raw image's map of extents, or SEEK_DATA and\n"
    "SEEK_HOLE) says is, as qemu-img measure does, so stored blocks of zeros count.\n"
    "--exact reads every block that the source stores and leaves out all-zero ones,\n"
    "as convert does: then it is what convert writes.\n"
    "-f defaults to what SRC names (one file raw, two quorlet); -U reads without the\n"
    "lock; --output=json (or --json) prints JSON.\n";

constexpr uint64_t VOLUME_BLOCKS = store::VOLUME_SIZE / store::BLOCK_SIZE;

// Blocks read per transfer.
constexpr size_t CHUNK_BLOCKS = 256;

struct Arguments {
    bool raw_in = true, raw_out = true, json = false, force_share = false, exact = false;
    std::optional<off_t> size;
    std::vector<std::string> sources;
};

// Returns nothing when --help was answered.
std::optional<Arguments> parse_arguments(int argc, char *argv[]) {
    OptionParser parser(argc, argv, "f:O:hU",
                        {{"json", no_argument, 'j'},
                         {"output", required_argument, 'o'},
                         {"size", required_argument, 'S'},
                         {"exact", no_argument, 'x'},
                         {"force-share", no_argument, 'U'},
                         {"help", no_argument, 'h'}});
    Arguments args;
    std::string from;
    for (int c; (c = parser.next()) != -1;) {
        const std::string &value = parser.value();
        if (c == 'h') {
            fputs(HELP, stdout);
            return std::nullopt;
        } else if (c == 'f') {
            from = value;
        } else if (c == 'O') {
            args.raw_out = raw_format(value, "measure: ");
        } else if (c == 'j' || c == 'o') {
            std::optional<bool> json = json_output(c, value);
            if (!json) throw Error("measure: " + unknown_output(value));
            args.json = *json;
        } else if (c == 'S') {
            args.size = parse_volume_size("measure: --size", value);
        } else if (c == 'U') {
            args.force_share = true;
        } else if (c == 'x') {
            args.exact = true;
        } else {
            throw Error("measure: " + parser.unknown() + " (see --help)");
        }
    }
    args.sources = parser.operands();
    if (args.size) {
        if (!args.sources.empty() || !from.empty()) throw Error("measure: --size N takes no source (see --help)");
        if (args.exact) throw Error("measure: --exact reads a source, and --size N takes none (see --help)");
        return args;
    }
    args.raw_in = from.empty() ? args.sources.size() == 1 : raw_format(from, "measure: ");
    if (args.sources.size() != (args.raw_in ? 1U : 2U))
        throw Error("measure: expects --size N, or SRC: " + std::string(args.raw_in ? "IMAGE" : "INDEX DATA") +
                    " (see --help)");
    return args;
}

// The index pages that convert writes, fed with the blocks it stores in
// served-file order: only the 4 KiB pages that hold an entry, the rest of
// the new index being holes.
class IndexPages {
   public:
    // Blocks must come in ascending order, since only the last page is remembered and a return to
    // an earlier one would count it twice. With 512 entries to a page, blocks 0, 511 and 512 fall
    // in pages 0, 0 and 1 and count as 2. The test for no pages yet is needed because last_page_
    // starts at 0, which would otherwise hide page 0.
    void add(uint64_t block) {
        constexpr uint64_t per_page = store::BLOCK_SIZE / store::ENTRY_SIZE;
        if (pages_ == 0 || block / per_page != last_page_) pages_++;
        last_page_ = block / per_page;
    }
    off_t bytes() const { return static_cast<off_t>(pages_) * store::BLOCK_SIZE; }

   private:
    uint64_t pages_ = 0, last_page_ = 0;
};

// The files that a convert would write, and what they take.
struct Measured {
    // Sizes in bytes. The two lengths count holes as well, so they can exceed what the files take
    // on disk.
    off_t required = 0, fully_allocated = 0;
    uint64_t blocks = 0;
    off_t index_length = 0, data_length = 0;  // quorlet
    // Of a volume source: its files now, and what a compaction, a convert
    // into a new volume, saves of that.
    std::optional<off_t> disk_size, compaction_saves;
};

// With every block of the first blocks of the volume written.
off_t fully_allocated(bool raw_out, uint64_t blocks) {
    // A raw image has no index, so its blocks are the whole cost.
    if (raw_out) return static_cast<off_t>(blocks) * store::BLOCK_SIZE;
    IndexPages pages;
    for (uint64_t block = 0; block < blocks; block++) pages.add(block);
    return static_cast<off_t>(blocks) * store::BLOCK_SIZE + pages.bytes();
}

// The blocks of the source that convert stores, in a volume all of them, in
// a raw image the first VOLUME_BLOCKS.
struct Scan {
    // last is the highest block that is not all zeros. It is also 0 when none was found, so check
    // volume_blocks before using it.
    uint64_t raw_blocks = 0, volume_blocks = 0, last = 0;
    off_t index_pages = 0;
};

// Counts block as one that convert stores.
void add_block(Scan &scan, IndexPages &pages, uint64_t block) {
    scan.last = block;
    scan.volume_blocks++;
    if (block < VOLUME_BLOCKS) scan.raw_blocks++;
    pages.add(block);
}

// The blocks that the source stores, none of them read: a volume's non-zero
// entries, a raw image's blocks that its stretches of data touch.
Scan scan_stored(const Source &image) {
    IndexPages pages;
    Scan scan;
    if (const Volume *volume = image.volume()) {
        EntryWindows windows(*volume);
        while (windows.next())
            for (size_t i = 0; i < windows.size(); i++) {
                if (windows[i] == 0) continue;
                // The server could not read the block: no convert copies it.
                if (!store::is_slot_entry(windows[i])) throw Error(corrupt_entry(*volume, windows.first() + i));
                add_block(scan, pages, windows.first() + i);
            }
    } else {
        for_each_data(image.raw_fd(), image.name(), image.size(), [&](off_t data, off_t end) {
            // A block that a stretch of data only begins or ends in is stored too.
            const auto last = static_cast<uint64_t>((end + store::BLOCK_SIZE - 1) / store::BLOCK_SIZE);
            for (auto block = static_cast<uint64_t>(data / store::BLOCK_SIZE); block < last; block++)
                if (block != scan.last || scan.volume_blocks == 0) add_block(scan, pages, block);
        });
    }
    scan.index_pages = pages.bytes();
    return scan;
}

// The blocks that the source stores and that are not all zeros, read: what
// convert really stores.
Scan scan_read(const Source &image) {
    Reader reader(image);
    reader.read_ahead();
    std::vector<char> bytes(CHUNK_BLOCKS * store::BLOCK_SIZE), stored;
    IndexPages pages;
    Scan scan;
    const uint64_t end = image.blocks();
    for (uint64_t block = 0; block < end;) {
        block = reader.next_stored(block, end);
        if (block >= end) break;
        size_t count = static_cast<size_t>(std::min<uint64_t>(CHUNK_BLOCKS, end - block));
        reader.read(block, count, bytes.data(), stored);
        for (size_t i = 0; i < count; i++) {
            if (stored[i] == 0 || all_zero(&bytes[i * store::BLOCK_SIZE], store::BLOCK_SIZE)) continue;
            add_block(scan, pages, block + i);
        }
        block += count;
    }
    scan.index_pages = pages.bytes();
    return scan;
}

// The space a new volume of the scanned blocks takes.
off_t volume_required(const Scan &scan) {
    return static_cast<off_t>(scan.volume_blocks) * store::BLOCK_SIZE + scan.index_pages;
}

// Turns a scan into the figures for one output format. The fully allocated size does not depend on
// the scan, as it takes every block of a volume as written.
Measured measure_scan(bool raw_out, const Scan &scan) {
    Measured measured;
    measured.fully_allocated = fully_allocated(raw_out, VOLUME_BLOCKS);
    if (raw_out) {
        measured.blocks = scan.raw_blocks;
        measured.required = static_cast<off_t>(scan.raw_blocks) * store::BLOCK_SIZE;
        return measured;
    }
    measured.blocks = scan.volume_blocks;
    measured.required = volume_required(scan);
    // With nothing stored both lengths stay 0; without this test, last being 0 would give an index
    // of one entry.
    if (scan.volume_blocks > 0) {
        // The index reaches to the entry of the last block stored: if that is block 9, it is 10
        // entries long, however few of them are used.
        measured.index_length = static_cast<off_t>(scan.last + 1) * static_cast<off_t>(store::ENTRY_SIZE);
        // One block more than is stored, because an index entry of 0 means never written and so
        // offset 0 cannot hold a block. Three stored blocks give a length of four, while the
        // required size counts three.
        measured.data_length = static_cast<off_t>(scan.volume_blocks + 1) * store::BLOCK_SIZE;
    }
    return measured;
}

void print(const Arguments &args, const Measured &measured) {
    if (args.json) {
        printf("{\"required\": %" PRId64 ", \"fully-allocated\": %" PRId64 ", \"blocks_stored\": %" PRIu64,
               int64_t{measured.required}, int64_t{measured.fully_allocated}, measured.blocks);
        if (args.raw_out) {
            printf(", \"image_length\": %" PRId64, int64_t{store::VOLUME_SIZE});
        } else {
            printf(", \"index_length\": %" PRId64 ", \"data_length\": %" PRId64, int64_t{measured.index_length},
                   int64_t{measured.data_length});
        }
        // measure sets disk_size and compaction_saves together, so testing the first is enough to
        // read both; keep it so.
        if (measured.disk_size)
            printf(", \"disk_size\": %" PRId64 ", \"compaction_saves\": %" PRId64, int64_t{*measured.disk_size},
                   int64_t{*measured.compaction_saves});
        printf("}\n");
        return;
    }
    printf("required size: %" PRId64 "\n", int64_t{measured.required});
    printf("fully allocated size: %" PRId64 "\n", int64_t{measured.fully_allocated});
    printf("blocks stored: %" PRIu64 "\n", measured.blocks);
    if (args.raw_out) {
        printf("image length: %" PRId64 "\n", int64_t{store::VOLUME_SIZE});
    } else {
        printf("index length: %" PRId64 "\n", int64_t{measured.index_length});
        printf("data file length: %" PRId64 "\n", int64_t{measured.data_length});
    }
    if (measured.disk_size) {
        printf("disk size now: %" PRId64 "\n", int64_t{*measured.disk_size});
        printf("compaction saves: %" PRId64 "\n", int64_t{*measured.compaction_saves});
    }
}

}  // namespace

int measure(int argc, char *argv[]) {
    std::optional<Arguments> parsed = parse_arguments(argc, argv);
    if (!parsed) return 0;
    const Arguments &args = *parsed;
    if (args.size) {
        Measured measured;
        auto blocks = static_cast<uint64_t>((*args.size + store::BLOCK_SIZE - 1) / store::BLOCK_SIZE);
        measured.fully_allocated = fully_allocated(args.raw_out, blocks);
        print(args, measured);
        return 0;
    }
    if (args.force_share) warn_unlocked("measured");
    const Source image(args.raw_in, args.sources, args.force_share);
    image.refuse_larger_than_volume();
    Scan scan = args.exact ? scan_read(image) : scan_stored(image);
    Measured measured = measure_scan(args.raw_out, scan);
    if (const Volume *volume = image.volume()) {
        measured.disk_size =
            disk_size(volume->index_fd, volume->index_path) + disk_size(volume->data_fd, volume->data_path);
        measured.compaction_saves = *measured.disk_size - volume_required(scan);
    }
    print(args, measured);
    return 0;
}

}  // namespace img
