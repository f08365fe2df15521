// quorletfs-img: inspects, checks, maps and converts quorletfs volumes
// offline. See quorletfs-img(1). Sections: options; info; check; map; main.
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "format.h"
#include "img_compare.h"
#include "img_convert.h"
#include "img_create.h"
#include "img_image.h"
#include "img_install.h"
#include "img_measure.h"
#include "img_sparsify.h"
#include "img_volume.h"
#include "pair.h"

#ifndef QUORLETFS_VERSION
#error "QUORLETFS_VERSION comes from the project version in CMakeLists.txt"
#endif

namespace img {

namespace {

constexpr const char *USAGE =
    "usage: quorletfs-img COMMAND [options] ARGS\n"
    "\n"
    "commands:\n"
    "  create INDEX DATA    a new, empty volume\n"
    "  info INDEX DATA      what a volume holds\n"
    "  check INDEX DATA     corruptions, crash residue and leaked slots; -r repairs\n"
    "  map INDEX DATA       where the stored blocks lie in the data file\n"
    "  convert SRC... DST...  between raw images and volumes\n"
    "  compare A B          whether two volumes or raw images serve the same bytes\n"
    "  measure SRC...       the space a convert's output takes; what a compaction saves\n"
    "  sparsify INDEX DATA  the same volume without the blocks no filesystem inside uses\n"
    "\n"
    "quorletfs-img COMMAND --help describes one command; --version prints the version.\n";

constexpr const char *INFO_HELP =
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

constexpr const char *CHECK_HELP =
    "usage: quorletfs-img check [--output=json] [-q] [-U] [-r leaks|all [--force]] INDEX DATA\n"
    "Reads both files once and reports corruptions (negative or unaligned entries,\n"
    "entries naming slot 0 or beyond any valid slot, slots named twice), crash\n"
    "residue (slots beyond the data file's end, a partial last entry) and leaks\n"
    "(slots in the data file that no entry names and that hold bytes). Slots that\n"
    "no entry names and that read as zeros are listed as unused; they are harmless.\n"
    "A pair the server refuses as not its own (a data file whose slot 0 holds bytes,\n"
    "an index that is not one: often the two swapped) is named and counts as\n"
    "corrupt. Files that an ended convert left beside the pair (NAME.convert-tmp)\n"
    "are named with their sizes; the next convert into the pair removes them.\n"
    "-q prints nothing.\n"
    "-r leaks repairs what no block reads: it frees leaked slots, clears entries at or\n"
    "past the data file's end and truncates a partial last entry (or completes it\n"
    "with zeros, as the server reads it, when it names a stored slot). -r all also\n"
    "clears corrupt entries (their blocks then read as zeros instead of failing) and\n"
    "all but the first entry naming a shared slot. A repair never leaves a volume that\n"
    "the server would refuse: -r leaks keeps entries past the data file's end when\n"
    "clearing them would leave more corrupt entries than valid ones. Unless --force is\n"
    "given, it writes nothing to a pair that may not be one volume, and says what it\n"
    "found: a pair that the server refuses (above), or one whose repair would free\n"
    "more slots than the index names (another volume's index) or every slot that\n"
    "holds bytes (the wrong index, or an empty one).\n"
    "An interrupted convert (INDEX.convert-new waiting) is reported with the command\n"
    "that completes it, quorletfs-img convert -O quorlet INDEX DATA INDEX DATA, and\n"
    "is not touched.\n"
    "Exit status: 0 clean (after -r: everything found was repaired), 2 corruptions,\n"
    "3 only residue or leaks, 4 an interrupted convert, 1 the check failed (a repair\n"
    "refused included).\n";

constexpr const char *MAP_HELP =
    "usage: quorletfs-img map [--all] [--output=json] [-U] INDEX DATA\n"
    "Lists the stored extents in the order of the served file, neighbours merged, as\n"
    "qemu-img map does: offset and length in the served file, the offset of their\n"
    "bytes in the data file, and the data file, in hexadecimal; --all also lists the\n"
    "runs of blocks never written (\"zero\"). --output=json prints qemu-img's list of\n"
    "{start, length, depth, present, zero, data, offset} objects over the whole\n"
    "volume; corrupt entries have \"corrupt\": true and no offset.\n";

// Exit statuses of check, as qemu-img check has them (1, the check failed,
// is main's), and one of its own.
constexpr int CHECK_CLEAN = 0, CHECK_CORRUPT = 2, CHECK_RESIDUE = 3, CHECK_INTERRUPTED = 4;

// Filled by parse() for info, check and map. The defaults mean text output, a shared lock and no
// repair; index and data are set only once the options have been found consistent.
struct Options {
    bool json = false;
    bool all = false;
    bool force_share = false;
    bool quiet = false;
    bool force = false;
    Repair repair = Repair::none;
    std::string index, data;
};

// What a command accepts beyond --output, --json, -U and --help.
enum Accepts { PLAIN = 0, ALL = 1, REPAIR = 2 };

// Returns -1 to go on, else the exit status.
int parse(int argc, char *argv[], const char *help, int accepts, Options *options) {
    // The last column gives each long option the letter that the chain below tests, so --repair
    // and -r share one branch. The letters j, o, a and F are missing from the short option string
    // and can be reached only by their long names.
    static const option long_options[] = {
        {"json", no_argument, nullptr, 'j'},
        {"output", required_argument, nullptr, 'o'},
        {"all", no_argument, nullptr, 'a'},
        {"force-share", no_argument, nullptr, 'U'},
        {"repair", required_argument, nullptr, 'r'},
        {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, 'h'},
        {"force", no_argument, nullptr, 'F'},
        {nullptr, 0, nullptr, 0},
    };
    // argv[0] is the command's name here, as main() passes argv + 1, so scanning starts at 1 like
    // that of a whole program. With opterr at 0 getopt_long prints nothing itself, and the only
    // message is the one from refuse.
    optind = 1;
    opterr = 0;
    int c;
    // Prints the reason after the command's name and returns 1, so that a caller can report and
    // leave parse() in one statement.
    auto refuse = [argv](const std::string &why) {
        fprintf(stderr, "quorletfs-img %s: %s (see --help)\n", argv[0], why.c_str());
        return 1;
    };
    while ((c = getopt_long(argc, argv, "hUqr:", long_options, nullptr)) != -1) {
        // optarg is null for an option without a value, and a std::string must not be built from a
        // null pointer.
        std::string value = optarg != nullptr ? optarg : "";
        // Help ends the parse as soon as it is met, before the operands are counted, so "check
        // --help" works without INDEX and DATA.
        if (c == 'h') {
            fputs(help, stdout);
            return 0;
        } else if (c == 'j' || (c == 'o' && value == "json")) {
            options->json = true;
        } else if (c == 'o' && value == "human") {
            options->json = false;
        } else if (c == 'o') {
            return refuse("unknown output format " + value + " (human or json)");
        } else if (c == 'U') {
            options->force_share = true;
        } else if (c == 'a' && (accepts & ALL) != 0) {
            options->all = true;
        } else if (c == 'q' && (accepts & REPAIR) != 0) {
            options->quiet = true;
        } else if (c == 'r' && (accepts & REPAIR) != 0 && (value == "leaks" || value == "all")) {
            // "leaks" selects Repair::residue, which also deals with entries past the data file's
            // end and a partial last entry; "all" adds the corrupt entries. An option outside the
            // command's accepts bits fails the tests of its own branches and ends in the last one,
            // as an unknown option.
            options->repair = value == "all" ? Repair::all : Repair::residue;
        } else if (c == 'r' && (accepts & REPAIR) != 0) {
            return refuse("-r takes leaks or all, not " + value);
        } else if (c == 'F' && (accepts & REPAIR) != 0) {
            options->force = true;
        } else {
            return refuse("unknown option or missing value " + std::string(argv[optind - 1]));
        }
    }
    // getopt_long moves the operands behind the options, so what remains from optind on is INDEX
    // and DATA even when options followed them on the command line.
    if (argc - optind != 2) return refuse("expects INDEX DATA");
    // Tested after the loop, so that the order of the options does not matter: "-U -r all" and "-r
    // all -U" are refused alike. A repair opens the pair with an exclusive lock, which -U asks to
    // do without.
    if (options->force_share && options->repair != Repair::none)
        return refuse("-r changes the volume and needs its lock; it cannot go with -U");
    if (options->force && options->repair == Repair::none) return refuse("--force goes with -r");
    options->index = argv[optind];
    options->data = argv[optind + 1];
    // Goes to standard error, so that the JSON on standard output can still be parsed.
    if (options->force_share)
        fprintf(stderr,
                "quorletfs-img: warning: -U reads without the lock; a running server may change what is "
                "shown while it is read\n");
    // Callers test status >= 0 to leave at once, so 0 after --help and 1 after a refusal both end
    // the command, and -1 alone lets it run.
    return -1;
}

// For the reading opens only. repair() asks for Access::exclusive itself.
Access access(const Options &options) { return options.force_share ? Access::unlocked : Access::shared; }

// Joins the numbers that a finding lists, which can be fewer than its count. The text serves both
// the plain output and the inside of a JSON array, where the empty string of an empty finding
// still gives a valid [].
std::string numbers(const Finding &finding) {
    std::string text;
    for (uint64_t number : finding.first) {
        if (!text.empty()) text += ", ";
        text += std::to_string(number);
    }
    return text;
}

std::string json_string(const std::string &text) {
    std::string out = "\"";
    // The loop variable must be unsigned: where char is signed, a byte from 0x80 up would be
    // negative, pass the test for c < 0x20 and be escaped as if it were a control character.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            // An escape takes six characters and the terminating zero, which fits in 8.
            char escape[8];
            snprintf(escape, sizeof(escape), "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// "12 KiB", as qemu-img prints sizes.
std::string human_size(off_t bytes) {
    const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    auto value = static_cast<double>(bytes);
    size_t unit = 0;
    // 1536 bytes divide once and print as "1.5 KiB". The second condition keeps unit inside the
    // array, so sizes of 1024 TiB and more stay in TiB.
    while (value >= 1024 && unit + 1 < sizeof(units) / sizeof(units[0])) {
        value /= 1024;
        unit++;
    }
    char text[32];
    snprintf(text, sizeof(text), "%.3g %s", value, units[unit]);
    return text;
}

// What info shows, for the text and the JSON alike.
struct InfoResult {
    // unused_slots covers both kinds of slot that no entry names, those reading as zeros and those
    // holding bytes; check lists the two apart.
    uint64_t stored_blocks, unused_slots, next_slot;
    off_t index_length, data_length, stored_bytes;
    off_t index_disk, data_disk;            // allocated, as st_blocks counts it
    int64_t highest_block, highest_offset;  // -1 when nothing is stored
    double stored_share;                    // of the volume's blocks, 0 to 1
    std::vector<Leftover> leftovers;        // of a convert that was ended
    std::string index_path;
};

// Gathers the figures once, so that both printers show the same ones. The volume must still be
// open, as the disk sizes come from its descriptors.
InfoResult info_result(const Volume &volume, const Report &report) {
    InfoResult result;
    result.stored_blocks = report.stored_blocks;
    result.unused_slots = report.unused.count + report.leaked.count;
    result.next_slot = report.next_slot;
    result.index_length = volume.index_length;
    result.data_length = volume.data_length;
    result.stored_bytes = report.stored_bytes;
    result.index_disk = disk_size(volume.index_fd, volume.index_path);
    result.data_disk = disk_size(volume.data_fd, volume.data_path);
    result.highest_block = report.highest_block;
    // The last byte of the highest block: block 2 ends at (2 + 1) * 4096 - 1 = 12287. With nothing
    // stored highest_block is negative and -1 is kept, which the printers show as null or "none".
    result.highest_offset = report.highest_block < 0 ? -1 : (report.highest_block + 1) * store::BLOCK_SIZE - 1;
    // Both sides are converted before dividing, as an integer division would give 0 for a volume
    // that is not full.
    result.stored_share =
        static_cast<double>(report.volume_blocks) / static_cast<double>(store::VOLUME_SIZE / store::BLOCK_SIZE);
    result.index_path = volume.index_path;
    result.leftovers = convert_leftovers(volume.index_path, volume.data_path);
    return result;
}

// Prints one object on a single line, built from three parts: the volume's own keys, the array of
// leftovers, and the keys shared with qemu-img.
void print_info_json(const InfoResult &result) {
    const off_t disk = result.index_disk + result.data_disk;
    // The int64_t{...} wrappers give printf the exact type that PRId64 names, whatever off_t is on
    // the platform, and the braces refuse a narrowing conversion at compile time. The string from
    // std::to_string lives until the call ends, so its c_str() stays valid for printf.
    printf("{\"volume_size\": %" PRId64 ", \"blocks_stored\": %" PRIu64 ", \"data_file_bytes\": %" PRId64
           ", \"stored_bytes\": %" PRId64 ", \"unused_slots\": %" PRIu64
           ", \"highest_offset\": %s"
           ", \"stored_share\": %.8g, \"next_slot\": %" PRIu64 ", \"index_length\": %" PRId64
           ", \"index_disk_size\": %" PRId64 ", \"data_disk_size\": %" PRId64 ", \"disk_size\": %" PRId64,
           int64_t{store::VOLUME_SIZE}, result.stored_blocks, int64_t{result.data_length}, int64_t{result.stored_bytes},
           result.unused_slots, result.highest_offset < 0 ? "null" : std::to_string(result.highest_offset).c_str(),
           result.stored_share, result.next_slot, int64_t{result.index_length}, int64_t{result.index_disk},
           int64_t{result.data_disk}, int64_t{disk});
    printf(", \"convert_leftovers\": [");
    // Empty before the first element and ", " from then on, so the list has no trailing comma,
    // which JSON does not allow.
    const char *comma = "";
    for (const Leftover &leftover : result.leftovers) {
        printf("%s{\"filename\": %s, \"length\": %" PRId64 ", \"disk_size\": %" PRId64 "}", comma,
               json_string(leftover.path).c_str(), int64_t{leftover.length}, int64_t{leftover.disk_size});
        comma = ", ";
    }
    // qemu-img info's keys, for scripts written for it: its actual-size is
    // what the image's files take on disk, here both of them.
    printf("], \"virtual-size\": %" PRId64 ", \"filename\": %s, \"format\": \"quorlet\", \"actual-size\": %" PRId64
           "}\n",
           int64_t{store::VOLUME_SIZE}, json_string(result.index_path).c_str(), int64_t{disk});
}

// The same figures for a reader, one to a line. The disk size appears both as an exact number and
// rounded with a unit.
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
    printf("stored share:     %.2f%% of the volume\n", 100 * result.stored_share);
    printf("next new block:   slot %" PRIu64 "\n", result.next_slot);
    for (const Leftover &leftover : result.leftovers)
        printf("leftover:         %s, %" PRId64 " bytes, %" PRId64
               " on disk, left by a convert that was ended (the next convert removes it)\n",
               leftover.path.c_str(), int64_t{leftover.length}, int64_t{leftover.disk_size});
}

// Shows a pair even when the server would refuse it: the reasons are warnings on standard error
// and the exit status stays 0. Only an option that ends the parse or a thrown error gives another
// result.
int info(int argc, char *argv[]) {
    Options options;
    if (int status = parse(argc, argv, INFO_HELP, PLAIN, &options); status >= 0) return status;
    Volume volume(options.index, options.data, access(options));
    // Called without a repair argument, analyse() only reads, which is all that the shared or
    // missing lock allows.
    Report report = analyse(volume);
    if (std::string cause = foreign_cause(volume, report); !cause.empty())
        fprintf(stderr, "quorletfs-img: warning: %s: the server refuses this pair\n", cause.c_str());
    // The old index is still in place beside a convert's new one: what is
    // shown is the old volume, which the server refuses until the convert
    // is completed.
    if (convert_waits(options.index))
        fprintf(stderr,
                "quorletfs-img: warning: %s: the new index of an interrupted convert waits; the server refuses this "
                "pair until %s completes it\n",
                pair::ready_name(options.index).c_str(), completion_command(options.index, options.data).c_str());
    InfoResult result = info_result(volume, report);
    if (options.json) {
        print_info_json(result);
    } else {
        print_info_text(result);
    }
    return 0;
}

// One kind of finding as check prints it.
struct Kind {
    // key names the finding in the JSON and text describes it in the plain output. unit says what
    // the listed numbers count: blocks of the served file, or slots of the data file.
    const char *key;
    const char *text;
    const char *unit;
    // Points into a Report that the Kind does not own, so the Report must outlive every copy of
    // the Kind.
    const Finding *finding;
};

// A check's findings, grouped as they are printed.
struct CheckResult {
    std::vector<Kind> corruptions, residue, leaks;
    bool partial_entry = false;
    // Printed for information only: neither these slots nor the leftovers change the status.
    Kind unused;
    uint64_t stored_blocks = 0;
    std::string foreign;  // why the server refuses the pair, if it does
    std::vector<Leftover> leftovers;
    int status = CHECK_CLEAN;
};

// Sorts a report's findings into the groups that are printed and derives the exit status. The
// Kinds refer to the caller's report, so a temporary must not be passed here if the result is
// kept.
CheckResult check_result(const Report &report, const std::string &foreign, std::vector<Leftover> leftovers = {}) {
    CheckResult result;
    result.corruptions = {
        {"negative", "negative entries", "blocks", &report.negative},
        {"unaligned", "entries not a multiple of 4096", "blocks", &report.unaligned},
        {"slot_zero", "entries naming slot 0", "blocks", &report.slot_zero},
        {"out_of_range", "entries beyond any valid slot", "blocks", &report.out_of_range},
        {"duplicate", "slots also named by an earlier block", "blocks", &report.duplicate},
    };
    result.residue = {
        {"beyond_data", "slots at or beyond the data file's end, read as zeros", "blocks", &report.beyond_data},
    };
    result.leaks = {
        {"leaked", "slots in the data file that no entry names, holding bytes", "slots", &report.leaked},
    };
    result.partial_entry = report.partial_entry;
    result.unused = {"unused", "slots that no entry names, reading as zeros (harmless)", "slots", &report.unused};
    result.stored_blocks = report.stored_blocks;
    result.foreign = foreign;
    result.leftovers = std::move(leftovers);
    // The gravest finding decides: one unaligned entry beside five leaked slots gives
    // CHECK_CORRUPT, not CHECK_RESIDUE. A pair that the server refuses counts as corrupt even when
    // no single entry is.
    result.status = report.corrupt() || !foreign.empty() ? CHECK_CORRUPT
                    : report.residue_or_leaks()          ? CHECK_RESIDUE
                                                         : CHECK_CLEAN;
    return result;
}

// What a repair changed, from the scan that found it: the entries it
// cleared and the slots it freed, by kind.
struct RepairResult {
    // cleared holds kinds of index entries set to zero, freed holds kinds of data file slots given
    // back. A kind is listed even when its count is 0.
    std::vector<Kind> cleared, freed;
    // What became of a partial last entry. At most one of the two is true, and both are false when
    // there was none.
    bool truncated = false, completed_entry = false;
    uint64_t kept_beyond_data = 0;  // entries past the data end left, so that the server still starts
};

RepairResult repair_result(const Report &report, Repair repair, bool keep_beyond_data) {
    // Called only for its grouping, with no foreign cause, and its status goes unused. The Kinds
    // are copied out of found and point to report, so they stay valid after found is gone.
    CheckResult found = check_result(report, "");
    RepairResult result;
    // A repair of leaks leaves corrupt entries alone, so they are claimed as cleared only for
    // Repair::all.
    if (repair == Repair::all) result.cleared = found.corruptions;
    // Entries past the data file's end are either all kept and counted, or all listed as cleared.
    if (keep_beyond_data)
        result.kept_beyond_data = report.beyond_data.count;
    else
        result.cleared.insert(result.cleared.end(), found.residue.begin(), found.residue.end());
    result.freed = found.leaks;
    result.truncated = report.partial_entry && !report.partial_entry_completed;
    result.completed_entry = report.partial_entry_completed;
    return result;
}

// Prints the members without the braces around them, so that a caller can add members of its own
// to the same object. Kinds with a count of 0 are printed too, which keeps the set of keys the
// same from run to run.
void print_kinds_json(const std::vector<Kind> &kinds) {
    const char *comma = "";
    for (const Kind &kind : kinds) {
        printf("%s\"%s\": {\"count\": %" PRIu64 ", \"first\": [%s]}", comma, kind.key, kind.finding->count,
               numbers(*kind.finding).c_str());
        comma = ", ";
    }
}

// The files an ended convert left, as "convert_leftovers": [...].
void print_leftovers_json(const std::vector<Leftover> &leftovers) {
    printf("\"convert_leftovers\": [");
    const char *comma = "";
    for (const Leftover &leftover : leftovers) {
        printf("%s{\"filename\": %s, \"length\": %" PRId64 ", \"disk_size\": %" PRId64 "}", comma,
               json_string(leftover.path).c_str(), int64_t{leftover.length}, int64_t{leftover.disk_size});
        comma = ", ";
    }
    printf("]");
}

void print_leftovers_text(const std::vector<Leftover> &leftovers) {
    for (const Leftover &leftover : leftovers)
        printf("leftover: %s, %" PRId64 " bytes, %" PRId64
               " on disk, left by a convert that was ended (the next convert into this pair removes it)\n",
               leftover.path.c_str(), int64_t{leftover.length}, int64_t{leftover.disk_size});
}

// repaired is null when no repair was asked for, and the "repaired" key is then left out. result
// describes the volume after the repair, repaired what the repair's own scan had found.
void print_check_json(const CheckResult &result, const RepairResult *repaired) {
    const char *status = result.status == CHECK_CORRUPT   ? "corrupt"
                         : result.status == CHECK_RESIDUE ? "residue"
                                                          : "clean";
    printf("{\"status\": \"%s\", \"corruptions\": {", status);
    print_kinds_json(result.corruptions);
    printf("}, \"residue\": {");
    print_kinds_json(result.residue);
    // The comma can be written without a test because check_result() always puts one kind into
    // residue.
    printf(", \"partial_entry\": %s}, \"leaks\": {", result.partial_entry ? "true" : "false");
    print_kinds_json(result.leaks);
    printf("}, ");
    // A list of one kind, which makes "unused" a member of the outer object beside the groups.
    print_kinds_json({result.unused});
    if (repaired != nullptr) {
        printf(", \"repaired\": {");
        print_kinds_json(repaired->cleared);
        // cleared is empty when a repair of leaks kept the entries past the data file's end; a
        // comma would then follow the opening brace directly. freed holds one kind in each repair,
        // so it needs no such test.
        printf("%s", repaired->cleared.empty() ? "" : ", ");
        print_kinds_json(repaired->freed);
        printf(", \"partial_entry\": %s, \"kept_beyond_data\": %" PRIu64 "}",
               repaired->truncated         ? "\"truncated\""
               : repaired->completed_entry ? "\"completed\""
                                           : "false",
               repaired->kept_beyond_data);
    }
    // A JSON null when the server accepts the pair, else its reason as a string, so scripts can
    // test the key without comparing text.
    printf(", \"refused_by_server\": %s, ", result.foreign.empty() ? "null" : json_string(result.foreign).c_str());
    print_leftovers_json(result.leftovers);
    printf(", \"blocks_stored\": %" PRIu64 ", \"exit_status\": %d}\n", result.stored_blocks, result.status);
}

// Leaves out kinds that were not found, unlike the JSON. The dots show that the list was cut
// short: with a count of 40 and 10 numbers kept, the 10 are followed by ", ...".
void print_kinds_text(const char *heading, const std::vector<Kind> &kinds) {
    for (const Kind &kind : kinds) {
        if (kind.finding->count == 0) continue;
        printf("%s: %s: %" PRIu64 " (%s %s%s)\n", heading, kind.text, kind.finding->count, kind.unit,
               numbers(*kind.finding).c_str(), kind.finding->count > kind.finding->first.size() ? ", ..." : "");
    }
}

// First what the repair did, then what the later scan still finds. A repair that mended everything
// therefore prints its "repaired" lines and ends with "clean".
void print_check_text(const CheckResult &result, const RepairResult *repaired) {
    if (repaired != nullptr) {
        print_kinds_text("repaired: cleared", repaired->cleared);
        print_kinds_text("repaired: freed", repaired->freed);
        if (repaired->truncated) printf("repaired: truncated the partial last index entry\n");
        if (repaired->completed_entry)
            printf("repaired: completed the partial last index entry with the zero bytes the server reads\n");
        if (repaired->kept_beyond_data > 0)
            printf("kept: %" PRIu64
                   " entries past the data file's end: without them the corrupt entries would outnumber the valid "
                   "ones and the server would refuse the volume; -r all clears both\n",
                   repaired->kept_beyond_data);
    }
    // Without this line a refused pair whose entries are all valid would give the corrupt status
    // with no reason shown.
    if (!result.foreign.empty()) printf("corrupt: %s: the server refuses this pair\n", result.foreign.c_str());
    print_kinds_text("corrupt", result.corruptions);
    print_kinds_text("residue", result.residue);
    if (result.partial_entry) printf("residue: the last index entry is partial\n");
    print_kinds_text("leak", result.leaks);
    // Depends on the status alone, so unused slots and leftovers can be listed below a volume that
    // is called clean.
    if (result.status == CHECK_CLEAN) printf("clean: %" PRIu64 " blocks stored, nothing found\n", result.stored_blocks);
    print_kinds_text("unused", {result.unused});
    print_leftovers_text(result.leftovers);
}

// Reports from the names of the files and opens no Volume, so the waiting convert is left as it
// is. It returns the same status in quiet, JSON and text mode.
int report_interrupted(const Options &options, const std::string &new_index) {
    if (options.quiet) return CHECK_INTERRUPTED;
    const std::string command = completion_command(options.index, options.data);
    const std::vector<Leftover> leftovers = convert_leftovers(options.index, options.data);
    if (options.json) {
        // This object has its own keys, with no findings, as nothing was scanned. The command is
        // printed as a JSON string on top of its shell quoting.
        printf("{\"status\": \"interrupted\", \"new_index\": %s, \"command\": %s, ", json_string(new_index).c_str(),
               json_string(command).c_str());
        print_leftovers_json(leftovers);
        printf(", \"exit_status\": %d}\n", CHECK_INTERRUPTED);
    } else {
        printf(
            "interrupted convert: %s waits to be installed as %s; run quorletfs-img convert again to complete it: %s\n",
            new_index.c_str(), options.index.c_str(), command.c_str());
        print_leftovers_text(leftovers);
    }
    return CHECK_INTERRUPTED;
}

// Why a repair of the pair could harm a volume instead of mending one, or an
// empty string: each is a slip far more often than a volume to empty (the
// two files swapped, another volume's index, the wrong one).
std::string repair_hazard(const Options &options, const Volume &volume, const Report &before) {
    // Comes first, as the slot counts compared below mean little for two files that are not a
    // volume.
    if (std::string cause = foreign_cause(volume, before); !cause.empty())
        return cause + ": the server refuses this pair, so a repair would write to files that are not one volume " +
               "(INDEX comes first). Add --force to repair it anyway";
    const std::string leaked = std::to_string(before.leaked.count);
    // The data file has slots with bytes, and the index names no slot that holds any. Freeing what
    // is unnamed would then empty the data file.
    if (before.leaked.count > 0 && !before.named_bytes) {
        // Words for an index that does have valid entries, though none that leads to bytes. With
        // no valid entry at all the sentence goes without them.
        std::string named =
            before.valid_entries() == 0
                ? ""
                : " (its " + std::to_string(before.valid_entries()) +
                      " valid entries name only slots at or past the data file's end, or slots of zeros)";
        return options.index + " names none of the " + leaked + " slots of " + options.data + " that hold bytes" +
               named + ", so a repair would free them all: is it that data file's index? Add --force to free them " +
               "anyway";
    }
    // Compares what would be freed with what is named: an index naming 100 slots beside 900 leaked
    // ones is stopped here, while 100 leaked against 100 named passes, as the test is strict.
    if (before.leaked.count > before.named_slots)
        return options.index + " names " + std::to_string(before.named_slots) + " slots of " + options.data +
               ", and a repair would free " + leaked +
               " more that hold bytes: is it that data file's index, or another volume's? Add --force to free them "
               "anyway";
    // Empty means no hazard, and repair() goes on to write.
    return "";
}

// A repair looks first: it writes nothing where repair_hazard() finds a
// reason, unless forced, and it keeps residue whose clearing would leave a
// volume that the server refuses.
Report repair(const Options &options, bool *keep_beyond_data) {
    // One exclusive lock covers both scans and the syncs, so that no process honouring the lock
    // changes the pair between the look and the write. It ends with this function, before check()
    // opens the pair again.
    Volume volume(options.index, options.data, Access::exclusive);
    Report before = analyse(volume);
    // --force skips the question altogether. The throw comes before the second scan, the one that
    // writes, so its "nothing was changed" holds.
    if (std::string hazard = options.force ? "" : repair_hazard(options, volume, before); !hazard.empty())
        throw Error(hazard + " (nothing was changed)");
    // Entries past the data file's end count as valid here. With 10 valid entries, 8 of them past
    // the end, and 5 corrupt ones, the pair is accepted now; clearing the 8 would leave 2 against
    // 5, so they are kept. Repair::all has no need of this, as it clears the corrupt entries too.
    const uint64_t valid = before.valid_entries(), corrupt = before.corrupt_entries();
    *keep_beyond_data = options.repair == Repair::residue && !pair::looks_foreign(valid, corrupt) &&
                        pair::looks_foreign(valid - before.beyond_data.count, corrupt);
    // The same scan again, now changing what it finds. Its report lists what was there to repair,
    // not the state afterwards.
    Report found = analyse(volume, options.repair, *keep_beyond_data);
    // Both files must reach the disk before the repair is reported as done; a failed sync throws
    // with the path of the file concerned.
    for (const Fd *fd : {&volume.index_fd, &volume.data_fd})
        if (fsync(fd->get()) != 0)
            throw Error(describe(fd == &volume.index_fd ? volume.index_path : volume.data_path, errno));
    return found;
}

int check(int argc, char *argv[]) {
    Options options;
    if (int status = parse(argc, argv, CHECK_HELP, REPAIR, &options); status >= 0) return status;
    // Looks at the files' presence before any is opened. A waiting convert gets its own exit
    // status, also when -r was given, so no repair runs beside it; other refusals end as errors
    // with status 1.
    if (std::optional<pair::Refusal> refusal = pair::check_presence(options.index, options.data)) {
        if (refusal->convert_waits) return report_interrupted(options, refusal->path);
        throw Error(refusal->text());
    }
    // The findings of the repair's scan, which the repair result points to.
    Report found;
    std::optional<RepairResult> repaired;
    // repair() fills keep_beyond_data, and repair_result() needs the same value to say whether
    // those entries were cleared or kept.
    if (options.repair != Repair::none) {
        bool keep_beyond_data = false;
        found = repair(options, &keep_beyond_data);
        repaired = repair_result(found, options.repair, keep_beyond_data);
    }
    // Opens and scans anew, after a repair as well, so the exit status rests on what is in the
    // files now and not on what the repair meant to do.
    Volume volume(options.index, options.data, access(options));
    Report report = analyse(volume);
    CheckResult result =
        check_result(report, foreign_cause(volume, report), convert_leftovers(options.index, options.data));
    // Only the printing is skipped: the scan has been made, and scripts get the full exit status.
    if (options.quiet) return result.status;
    if (options.json) {
        print_check_json(result, repaired ? &*repaired : nullptr);
    } else {
        print_check_text(result, repaired ? &*repaired : nullptr);
    }
    return result.status;
}

// What a block's entry means: 0 or no entry at all, a valid slot, or a value that is neither.
enum class ExtentType { zero, data, corrupt };

// A run of neighbouring blocks of one type. first and count are in blocks, data_offset is in bytes
// and is 0 unless the type is data.
struct Extent {
    ExtentType type;
    uint64_t first, count;
    off_t data_offset;
};

// Extents in served-file order; runs never written only with all, up to the
// end of the volume (or of the index, when that reaches further).
std::vector<Extent> build_map(const Volume &volume, bool all) {
    std::vector<Extent> extents;
    // Appends a run, or lengthens the last extent when the run continues it. Runs must arrive in
    // block order, since only the last extent is compared.
    auto add = [&extents](ExtentType type, uint64_t block, uint64_t count, off_t entry) {
        if (!extents.empty()) {
            Extent &last = extents.back();
            // Being neighbours in the served file is enough for zero and corrupt runs. Data must
            // also be contiguous in the data file: 2 blocks at offset 8192 are continued by an
            // entry of 8192 + 2 * 4096 = 16384, while any other offset starts a new extent.
            bool follows = last.type == type && last.first + last.count == block;
            if (follows && (type != ExtentType::data ||
                            last.data_offset + static_cast<off_t>(last.count) * store::BLOCK_SIZE == entry)) {
                last.count += count;
                return;
            }
        }
        extents.push_back({type, block, count, type == ExtentType::data ? entry : 0});
    };
    // The first block that no window has covered yet.
    uint64_t next = 0;
    EntryWindows windows(volume);
    while (windows.next()) {
        // Windows can leave gaps where the index has holes. Such a gap goes in as one run, without
        // a call for each of its blocks.
        if (all && windows.first() > next) add(ExtentType::zero, next, windows.first() - next, 0);
        for (size_t i = 0; i < windows.size(); i++) {
            off_t entry = windows[i];
            ExtentType type = entry == 0                    ? ExtentType::zero
                              : store::is_slot_entry(entry) ? ExtentType::data
                                                            : ExtentType::corrupt;
            // Blocks are added one at a time and add() joins them, so an extent can also run on
            // across the border between two windows.
            if (type != ExtentType::zero || all) add(type, windows.first() + i, 1, entry);
        }
        next = windows.first() + windows.size();
    }
    // Covers what lies behind the last window. When the index reaches beyond the volume's size its
    // own length counts, so the list does not stop before the last entry.
    uint64_t end = std::max<uint64_t>(volume.entry_count(), all ? store::VOLUME_SIZE / store::BLOCK_SIZE : 0);
    if (all && end > next) add(ExtentType::zero, next, end - next, 0);
    return extents;
}

// qemu-img map's list: an extent never written is not present and reads as
// zeros; a corrupt entry is present but has no place in the data file.
void print_map_json(const std::vector<Extent> &extents) {
    // Sizes are turned from blocks into bytes here. An empty list still prints as [].
    printf("[");
    const char *separator = "";
    for (const Extent &extent : extents) {
        auto start = static_cast<int64_t>(extent.first) * store::BLOCK_SIZE;
        auto length = static_cast<int64_t>(extent.count) * store::BLOCK_SIZE;
        // One flag gives three keys: "present" and "data" are its opposite, for corrupt extents
        // too, which differ from stored ones by "corrupt" and the missing "offset".
        bool zero = extent.type == ExtentType::zero;
        printf("%s{ \"start\": %" PRId64 ", \"length\": %" PRId64
               ", \"depth\": 0, \"present\": %s, \"zero\": %s, \"data\": %s",
               separator, start, length, zero ? "false" : "true", zero ? "true" : "false", zero ? "false" : "true");
        if (extent.type == ExtentType::data) printf(", \"offset\": %" PRId64, int64_t{extent.data_offset});
        if (extent.type == ExtentType::corrupt) printf(", \"corrupt\": true");
        printf("}");
        // Set after the first extent, so commas and line breaks stand only between objects.
        separator = ",\n";
    }
    printf("]\n");
}

// qemu-img map's table, offsets in hexadecimal.
void print_map_text(const std::vector<Extent> &extents, const std::string &data_path) {
    // Columns are 16 characters wide and aligned left, here and in the rows below, so the widths
    // must be changed together.
    printf("%-16s%-16s%-16s%s\n", "Offset", "Length", "Mapped to", "File");
    for (const Extent &extent : extents) {
        auto offset = static_cast<uint64_t>(extent.first) * store::BLOCK_SIZE;
        auto length = static_cast<uint64_t>(extent.count) * store::BLOCK_SIZE;
        if (extent.type == ExtentType::data) {
            // The # flag adds 0x to hexadecimal numbers but prints zero as a plain 0, so the first
            // block of the volume shows offset 0.
            printf("%#-16" PRIx64 "%#-16" PRIx64 "%#-16" PRIx64 "%s\n", offset, length,
                   static_cast<uint64_t>(extent.data_offset), data_path.c_str());
        } else {
            // The word stands in the "Mapped to" column and the file column stays empty, as there
            // is no place in the data file to name.
            printf("%#-16" PRIx64 "%#-16" PRIx64 "%s\n", offset, length,
                   extent.type == ExtentType::zero ? "zero" : "corrupt");
        }
    }
}

// Reads the index entries to build the list and returns 0 even when it shows corrupt ones; check
// is the command whose status reports them.
int map(int argc, char *argv[]) {
    Options options;
    if (int status = parse(argc, argv, MAP_HELP, ALL, &options); status >= 0) return status;
    Volume volume(options.index, options.data, access(options));
    // The JSON list covers the whole volume, as qemu-img's does.
    std::vector<Extent> extents = build_map(volume, options.all || options.json);
    if (options.json) {
        print_map_json(extents);
    } else {
        print_map_text(extents, volume.data_path);
    }
    return 0;
}

}  // namespace

}  // namespace img

int main(int argc, char *argv[]) {
    if (argc < 2 || strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "help") == 0) {
        // Help that was asked for goes to standard output with status 0; a missing command is an
        // error, with the same text on standard error and status 1.
        fputs(img::USAGE, argc < 2 ? stderr : stdout);
        return argc < 2 ? 1 : 0;
    }
    // Past a file-size limit a write then fails with EFBIG, and the command
    // ends with its message and removes what it was writing.
    signal(SIGXFSZ, SIG_IGN);
    if (strcmp(argv[1], "--version") == 0 || strcmp(argv[1], "-V") == 0) {
        printf("quorletfs-img %s\n", QUORLETFS_VERSION);
        return 0;
    }
    // The commands share one signature, so a new one needs a row here and a line in USAGE.
    const struct {
        const char *name;
        int (*run)(int, char *[]);
    } commands[] = {{"create", img::create},   {"info", img::info},        {"check", img::check},
                    {"map", img::map},         {"convert", img::convert},  {"compare", img::compare},
                    {"measure", img::measure}, {"sparsify", img::sparsify}};
    for (const auto &command : commands) {
        if (strcmp(argv[1], command.name) != 0) continue;
        try {
            // Shifts the arguments so that the command's name becomes argv[0], which parse()
            // relies on for its messages and for where it starts scanning.
            return command.run(argc - 1, argv + 1);
        } catch (const std::exception &error) {
            // Errors thrown by a command end here as one line and status 1. Catching them also
            // unwinds the stack, which runs the destructors of open outputs and so removes files
            // still being written.
            fprintf(stderr, "quorletfs-img: %s\n", error.what());
            return 1;
        }
    }
    // Reached only when no name in the table matched, as a matching command returns from inside
    // the loop.
    fprintf(stderr, "quorletfs-img: unknown command %s (see quorletfs-img --help)\n", argv[1]);
    return 1;
}
