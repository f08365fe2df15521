// quorletfs-img: inspects, checks, maps and converts quorletfs volumes
// offline. See quorletfs-img(1).
#include <getopt.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "format.h"
#include "img_convert.h"
#include "img_volume.h"

namespace img {

namespace {

constexpr const char *USAGE =
    "usage: quorletfs-img COMMAND [options] ARGS\n"
    "\n"
    "commands:\n"
    "  info INDEX DATA      what a volume holds\n"
    "  check INDEX DATA     corruptions, crash residue and leaked slots\n"
    "  map INDEX DATA       where the stored blocks lie in the data file\n"
    "  convert SRC... DST...  between raw images and volumes\n"
    "\n"
    "quorletfs-img COMMAND --help describes one command.\n";

constexpr const char *INFO_HELP =
    "usage: quorletfs-img info [--json] INDEX DATA\n"
    "Prints the volume size, the blocks stored, the data file's bytes and how many of\n"
    "them lie in stored blocks, the slots that no block uses, the highest stored\n"
    "offset and the stored share of the volume.\n";

constexpr const char *CHECK_HELP =
    "usage: quorletfs-img check [--json] INDEX DATA\n"
    "Reads both files once and reports corruptions (negative or unaligned entries,\n"
    "entries naming slot 0 or beyond any valid slot, slots named twice), crash\n"
    "residue (slots beyond the data file's end, a partial last entry) and leaks\n"
    "(slots in the data file that no entry names).\n"
    "Exit status: 0 clean, 2 corruptions, 3 only residue or leaks, 1 the check failed.\n";

constexpr const char *MAP_HELP =
    "usage: quorletfs-img map [--all] [--json] INDEX DATA\n"
    "Lists the stored extents in the order of the served file, neighbours merged:\n"
    "offset and length in the served file and the offset of their bytes in the data\n"
    "file. --all also lists the runs of blocks never written (\"zero\").\n";

// Parses --json, --all and --help; the remaining arguments must be INDEX DATA.
struct Options {
    bool json = false;
    bool all = false;
    const char *index = nullptr;
    const char *data = nullptr;
};

// Returns -1 to go on, else the exit status.
int parse(int argc, char *argv[], const char *help, bool allow_all, Options *options) {
    static const option long_options[] = {
        {"json", no_argument, nullptr, 'j'},
        {"all", no_argument, nullptr, 'a'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    optind = 1;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "h", long_options, nullptr)) != -1) {
        if (c == 'h') {
            fputs(help, stdout);
            return 0;
        }
        if (c == 'j') {
            options->json = true;
        } else if (c == 'a' && allow_all) {
            options->all = true;
        } else {
            fprintf(stderr, "quorletfs-img %s: unknown option %s (see --help)\n", argv[0], argv[optind - 1]);
            return 1;
        }
    }
    if (argc - optind != 2) {
        fprintf(stderr, "quorletfs-img %s: expects INDEX DATA (see --help)\n", argv[0]);
        return 1;
    }
    options->index = argv[optind];
    options->data = argv[optind + 1];
    return -1;
}

std::string numbers(const Finding &finding) {
    std::string text;
    for (uint64_t number : finding.first) {
        if (!text.empty()) text += ", ";
        text += std::to_string(number);
    }
    return text;
}

int info(int argc, char *argv[]) {
    Options options;
    if (int status = parse(argc, argv, INFO_HELP, false, &options); status >= 0) return status;
    Volume volume(options.index, options.data);
    Report report = analyse(volume);
    constexpr auto volume_blocks = static_cast<double>(store::VOLUME_SIZE / store::BLOCK_SIZE);
    double share = 100.0 * static_cast<double>(report.volume_blocks) / volume_blocks;
    int64_t highest = report.highest_block < 0 ? -1 : (report.highest_block + 1) * store::BLOCK_SIZE - 1;
    if (options.json) {
        printf("{\"volume_size\": %" PRId64 ", \"blocks_stored\": %" PRIu64 ", \"data_file_bytes\": %" PRId64
               ", \"stored_bytes\": %" PRId64 ", \"unused_slots\": %" PRIu64
               ", \"highest_offset\": %s"
               ", \"stored_share\": %.8g, \"next_slot\": %" PRIu64 "}\n",
               int64_t{store::VOLUME_SIZE}, report.stored_blocks, int64_t{volume.data_length},
               int64_t{report.stored_bytes}, report.leaked.count,
               highest < 0 ? "null" : std::to_string(highest).c_str(), share / 100, report.next_slot);
        return 0;
    }
    printf("volume size:      %" PRId64 " bytes\n", int64_t{store::VOLUME_SIZE});
    printf("blocks stored:    %" PRIu64 "\n", report.stored_blocks);
    printf("data file:        %" PRId64 " bytes, %" PRId64 " of them in stored blocks\n", int64_t{volume.data_length},
           int64_t{report.stored_bytes});
    printf("unused slots:     %" PRIu64 "\n", report.leaked.count);
    if (highest < 0) {
        printf("highest offset:   none (nothing stored)\n");
    } else {
        printf("highest offset:   %" PRId64 " (the last byte of block %" PRId64 ")\n", highest, report.highest_block);
    }
    printf("stored share:     %.2f%% of the volume\n", share);
    printf("next new block:   slot %" PRIu64 "\n", report.next_slot);
    return 0;
}

struct Kind {
    const char *key;
    const char *text;
    const char *unit;
    const Finding *finding;
};

int check(int argc, char *argv[]) {
    Options options;
    if (int status = parse(argc, argv, CHECK_HELP, false, &options); status >= 0) return status;
    Volume volume(options.index, options.data);
    Report report = analyse(volume);
    const Kind corruptions[] = {
        {"negative", "negative entries", "blocks", &report.negative},
        {"unaligned", "entries not a multiple of 4096", "blocks", &report.unaligned},
        {"slot_zero", "entries naming slot 0", "blocks", &report.slot_zero},
        {"out_of_range", "entries beyond any valid slot", "blocks", &report.out_of_range},
        {"duplicate", "slots also named by an earlier block", "blocks", &report.duplicate},
    };
    const Kind residue[] = {
        {"beyond_data", "slots at or beyond the data file's end, read as zeros", "blocks", &report.beyond_data},
    };
    const Kind leaks[] = {
        {"leaked", "slots in the data file that no entry names", "slots", &report.leaked},
    };
    int status = report.corrupt() ? 2 : report.residue_or_leaks() ? 3 : 0;
    if (options.json) {
        auto group = [](const char *name, const auto &kinds) {
            printf("\"%s\": {", name);
            const char *comma = "";
            for (const Kind &kind : kinds) {
                printf("%s\"%s\": {\"count\": %" PRIu64 ", \"first\": [%s]}", comma, kind.key, kind.finding->count,
                       numbers(*kind.finding).c_str());
                comma = ", ";
            }
        };
        printf("{\"status\": \"%s\", ", status == 0 ? "clean" : status == 2 ? "corrupt" : "residue");
        group("corruptions", corruptions);
        printf("}, ");
        group("residue", residue);
        printf(", \"partial_entry\": %s}, ", report.partial_entry ? "true" : "false");
        group("leaks", leaks);
        printf("}, \"blocks_stored\": %" PRIu64 ", \"exit_status\": %d}\n", report.stored_blocks, status);
        return status;
    }
    auto list = [](const char *heading, const auto &kinds) {
        for (const Kind &kind : kinds) {
            if (kind.finding->count == 0) continue;
            printf("%s: %s: %" PRIu64 " (%s %s%s)\n", heading, kind.text, kind.finding->count, kind.unit,
                   numbers(*kind.finding).c_str(), kind.finding->count > kind.finding->first.size() ? ", ..." : "");
        }
    };
    list("corrupt", corruptions);
    list("residue", residue);
    if (report.partial_entry) printf("residue: the last index entry is partial\n");
    list("leak", leaks);
    if (status == 0) printf("clean: %" PRIu64 " blocks stored, nothing found\n", report.stored_blocks);
    return status;
}

int map(int argc, char *argv[]) {
    Options options;
    if (int status = parse(argc, argv, MAP_HELP, true, &options); status >= 0) return status;
    Volume volume(options.index, options.data);
    enum class Type { zero, data, corrupt };
    struct Extent {
        Type type;
        uint64_t first, count;
        off_t data_offset;
    };
    std::vector<Extent> extents;
    // Blocks never written run to the end of the volume, or of the index
    // when that reaches further.
    uint64_t blocks =
        std::max<uint64_t>(volume.entries.size(), options.all ? store::VOLUME_SIZE / store::BLOCK_SIZE : 0);
    for (uint64_t block = 0; block < blocks; block++) {
        off_t entry = block < volume.entries.size() ? volume.entries[block] : 0;
        Type type = entry == 0 ? Type::zero : store::is_slot_entry(entry) ? Type::data : Type::corrupt;
        if (type == Type::zero && !options.all) continue;
        if (!extents.empty()) {
            Extent &last = extents.back();
            bool follows = last.type == type && last.first + last.count == block;
            if (follows && (type != Type::data ||
                            last.data_offset + static_cast<off_t>(last.count) * store::BLOCK_SIZE == entry)) {
                last.count++;
                continue;
            }
        }
        extents.push_back({type, block, 1, type == Type::data ? entry : 0});
    }
    const char *names[] = {"zero", "data", "corrupt"};
    if (options.json)
        printf("{\"extents\": [");
    else
        printf("%-14s %-14s %s\n", "offset", "length", "mapped to");
    const char *comma = "";
    for (const Extent &extent : extents) {
        auto offset = static_cast<int64_t>(extent.first) * store::BLOCK_SIZE;
        auto length = static_cast<int64_t>(extent.count) * store::BLOCK_SIZE;
        int type = static_cast<int>(extent.type);
        if (options.json) {
            printf("%s{\"offset\": %" PRId64 ", \"length\": %" PRId64 ", \"type\": \"%s\"", comma, offset, length,
                   names[type]);
            if (extent.type == Type::data) printf(", \"data_offset\": %" PRId64, int64_t{extent.data_offset});
            printf("}");
            comma = ", ";
        } else if (extent.type == Type::data) {
            printf("%-14" PRId64 " %-14" PRId64 " %" PRId64 "\n", offset, length, int64_t{extent.data_offset});
        } else {
            printf("%-14" PRId64 " %-14" PRId64 " %s\n", offset, length, names[type]);
        }
    }
    if (options.json) printf("]}\n");
    return 0;
}

}  // namespace

}  // namespace img

int main(int argc, char *argv[]) {
    if (argc < 2 || strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "help") == 0) {
        fputs(img::USAGE, argc < 2 ? stderr : stdout);
        return argc < 2 ? 1 : 0;
    }
    const struct {
        const char *name;
        int (*run)(int, char *[]);
    } commands[] = {{"info", img::info}, {"check", img::check}, {"map", img::map}, {"convert", img::convert}};
    for (const auto &command : commands) {
        if (strcmp(argv[1], command.name) != 0) continue;
        try {
            return command.run(argc - 1, argv + 1);
        } catch (const std::exception &error) {
            fprintf(stderr, "quorletfs-img: %s\n", error.what());
            return 1;
        }
    }
    fprintf(stderr, "quorletfs-img: unknown command %s (see quorletfs-img --help)\n", argv[1]);
    return 1;
}
