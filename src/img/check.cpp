// quorletfs-img check: corruptions, crash residue and leaked slots, and
// their repair.
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "img/commands.h"
#include "img/options.h"
#include "img/output.h"
#include "img/scan.h"
#include "img/volume.h"
#include "img/writer.h"
#include "volume/pair.h"

namespace img {

namespace {

// Scans a volume, sorts what it finds into corruptions, residue and leaks, and prints them as text
// or JSON, with an exit status for the worst group. A waiting convert is answered first, without a
// scan. With -r, repair() runs next, and the pair is then opened and scanned afresh, so the
// findings and the status describe the volume as the repair left it. Kind, and so CheckResult and
// RepairResult, only point to the findings inside a Report, which must outlive them.
constexpr const char *HELP =
    "usage: quorletfs-img check [--output=json] [-q] [-U] [-r leaks|all [--force]] INDEX DATA\n"
    "Reads the index once and, of the data file, slot 0, the slots that no entry\n"
    "names, and the named ones up to the first that holds bytes, skipping holes: it\n"
    "never judges what a stored block holds. It reports corruptions (negative or\n"
    "unaligned entries, entries naming slot 0 or beyond any valid slot, slots named\n"
    "twice), crash residue (slots beyond the data file's end, a partial last entry)\n"
    "and leaks (slots in the data file that no entry names and that hold bytes).\n"
    "Slots that no entry names and that read as zeros are listed as unused; they are\n"
    "harmless. A pair the server refuses is named and counts as corrupt: one not its\n"
    "own (a data file whose slot 0 holds bytes, an index that is not one: often the\n"
    "two swapped), or a data file that holds none of the index's blocks (every entry\n"
    "at or past its end: often a mistyped data path, or a new empty file). Files\n"
    "that an ended convert left beside the pair (NAME.convert-tmp) are named with\n"
    "their sizes; the next convert into the pair removes them.\n"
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

// Exit statuses of check, as qemu-img check has them (1, the check failed,
// is main's), and one of its own.
constexpr int CHECK_CLEAN = 0, CHECK_CORRUPT = 2, CHECK_RESIDUE = 3, CHECK_INTERRUPTED = 4;

// Joins the listed numbers, so 3 and 7 give "3, 7". An empty list gives an empty string, which the
// JSON output turns into a valid empty array.
std::string numbers(const Finding &finding) {
    std::string text;
    for (uint64_t number : finding.first) {
        if (!text.empty()) text += ", ";
        text += std::to_string(number);
    }
    return text;
}

// One kind of finding as check prints it.
struct Kind {
    // Only the JSON output uses key; only the text output uses text and unit.
    const char *key;
    const char *text;
    const char *unit;
    const Finding *finding;
};

// A check's findings, grouped as they are printed.
struct CheckResult {
    std::vector<Kind> corruptions, residue, leaks;
    bool partial_entry = false;
    Kind unused;
    uint64_t stored_blocks = 0;
    std::string foreign;  // why the server refuses the pair, if it does
    std::vector<Leftover> leftovers;
    int status = CHECK_CLEAN;
};

// Labels the counters of report without copying them, so report must not be a temporary. The
// default for leftovers serves repair_result, which wants only the groups.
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
    // Corruption outranks the rest: one duplicate and five leaked slots give 2, not 3. A pair that
    // the server refuses counts as corrupt even when no single entry is.
    result.status = report.corrupt() || !foreign.empty() ? CHECK_CORRUPT
                    : report.residue_or_leaks()          ? CHECK_RESIDUE
                                                         : CHECK_CLEAN;
    return result;
}

// What a repair changed, from the scan that found it: the entries it
// cleared and the slots it freed, by kind.
struct RepairResult {
    std::vector<Kind> cleared, freed;
    bool truncated = false, completed_entry = false;
    uint64_t kept_beyond_data = 0;  // entries past the data end left, so that the server still starts
};

// Regroups the findings of the repairing scan instead of counting changes separately. Corruptions
// are listed as cleared only for Repair::all, leaks as freed for either kind of repair.
RepairResult repair_result(const Report &report, Repair repair, bool keep_beyond_data) {
    // The kinds copied out of found point into report, not into found, so they stay valid after
    // found is gone.
    CheckResult found = check_result(report, "");
    RepairResult result;
    if (repair == Repair::all) result.cleared = found.corruptions;
    // Entries that were kept must not be listed as cleared as well, so their number goes into a
    // field of its own.
    if (keep_beyond_data)
        result.kept_beyond_data = report.beyond_data.count;
    else
        result.cleared.insert(result.cleared.end(), found.residue.begin(), found.residue.end());
    result.freed = found.leaks;
    // A partial last entry was either cut off or filled up, so at most one of these two flags is
    // set.
    result.truncated = report.partial_entry && !report.partial_entry_completed;
    result.completed_entry = report.partial_entry_completed;
    return result;
}

// Prints bare members, without the enclosing braces or a trailing comma, so that callers can add
// members of their own to the same object. Kinds with a count of 0 are printed too, which keeps
// the set of keys constant.
void print_kinds_json(const std::vector<Kind> &kinds) {
    const char *comma = "";
    for (const Kind &kind : kinds) {
        printf("%s\"%s\": {\"count\": %" PRIu64 ", \"first\": [%s]}", comma, kind.key, kind.finding->count,
               numbers(*kind.finding).c_str());
        comma = ", ";
    }
}

void print_leftovers_text(const std::vector<Leftover> &leftovers) {
    for (const Leftover &leftover : leftovers)
        printf("leftover: %s, %" PRId64 " bytes, %" PRId64
               " on disk, left by a convert that was ended (the next convert into this pair removes it)\n",
               leftover.path.c_str(), int64_t{leftover.length}, int64_t{leftover.disk_size});
}

// Builds a single object on one line; the braces and commas between the groups are in the printf
// calls here, so a new group has to bring its own. A null repaired leaves out the "repaired"
// member altogether.
void print_check_json(const CheckResult &result, const RepairResult *repaired) {
    const char *status = result.status == CHECK_CORRUPT   ? "corrupt"
                         : result.status == CHECK_RESIDUE ? "residue"
                                                          : "clean";
    printf("{\"status\": \"%s\", \"corruptions\": {", status);
    print_kinds_json(result.corruptions);
    printf("}, \"residue\": {");
    print_kinds_json(result.residue);
    printf(", \"partial_entry\": %s}, \"leaks\": {", result.partial_entry ? "true" : "false");
    print_kinds_json(result.leaks);
    printf("}, ");
    print_kinds_json({result.unused});
    if (repaired != nullptr) {
        printf(", \"repaired\": {");
        print_kinds_json(repaired->cleared);
        // cleared is empty when -r leaks kept the entries past the data end, and a comma would
        // then follow the opening brace directly. freed has its one kind in every case, so the
        // text after it can start with a comma.
        printf("%s", repaired->cleared.empty() ? "" : ", ");
        print_kinds_json(repaired->freed);
        printf(", \"partial_entry\": %s, \"kept_beyond_data\": %" PRIu64 "}",
               repaired->truncated         ? "\"truncated\""
               : repaired->completed_entry ? "\"completed\""
                                           : "false",
               repaired->kept_beyond_data);
    }
    // The string that json_string returns lives until the end of this statement, so its c_str() is
    // still valid while printf reads it.
    printf(", \"refused_by_server\": %s, ", result.foreign.empty() ? "null" : json_string(result.foreign).c_str());
    printf("%s", leftovers_json(result.leftovers).c_str());
    printf(", \"blocks_stored\": %" PRIu64 ", \"exit_status\": %d}\n", result.stored_blocks, result.status);
}

// Leaves out kinds with nothing found. The list in parentheses may be shorter than the count: 12
// leaked slots of which 10 are listed end in ", ...".
void print_kinds_text(const char *heading, const std::vector<Kind> &kinds) {
    for (const Kind &kind : kinds) {
        if (kind.finding->count == 0) continue;
        printf("%s: %s: %" PRIu64 " (%s %s%s)\n", heading, kind.text, kind.finding->count, kind.unit,
               numbers(*kind.finding).c_str(), kind.finding->count > kind.finding->first.size() ? ", ..." : "");
    }
}

// Says what the repair changed first and then what the later scan still found, so a kind can
// appear under both headings.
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
    if (!result.foreign.empty()) printf("corrupt: %s: the server refuses this pair\n", result.foreign.c_str());
    print_kinds_text("corrupt", result.corruptions);
    print_kinds_text("residue", result.residue);
    if (result.partial_entry) printf("residue: the last index entry is partial\n");
    print_kinds_text("leak", result.leaks);
    // Leftover files do not enter into the status, so they can still be listed below this line.
    if (result.status == CHECK_CLEAN) printf("clean: %" PRIu64 " blocks stored, nothing found\n", result.stored_blocks);
    print_kinds_text("unused", {result.unused});
    print_leftovers_text(result.leftovers);
}

// No Volume is opened on this path, so -r repairs nothing here either. With -q only the status
// tells of the waiting convert.
int report_interrupted(const VolumeOptions &options, const std::string &new_index) {
    if (options.quiet) return CHECK_INTERRUPTED;
    const std::string command = pair::completion_command(options.index, options.data);
    const std::vector<Leftover> leftovers = convert_leftovers(options.index, options.data);
    if (options.json) {
        printf("{\"status\": \"interrupted\", \"new_index\": %s, \"command\": %s, ", json_string(new_index).c_str(),
               json_string(command).c_str());
        printf("%s", leftovers_json(leftovers).c_str());
        printf(", \"exit_status\": %d}\n", CHECK_INTERRUPTED);
    } else {
        printf(
            "interrupted convert: %s waits to be installed as %s; run quorletfs-img convert again to complete it: %s\n",
            new_index.c_str(), options.index.c_str(), command.c_str());
        print_leftovers_text(leftovers);
    }
    return CHECK_INTERRUPTED;
}

// Why the server refuses a data file that holds none of the index's
// blocks, or an empty string: its start's rule, on what the scan found.
std::string no_block_cause(const Volume &volume, const Report &report) {
    if (!pair::holds_no_block(report.valid_entries(), report.named_slots)) return "";
    return volume.data_path + ": " +
           pair::holds_no_block_cause(volume.index_path, volume.data_path, report.valid_entries(), volume.data_length);
}

// Why a repair of the pair could harm a volume instead of mending one, or an
// empty string: each is a slip far more often than a volume to empty (the
// two files swapped, a mistyped data path, another volume's index, the wrong
// one).
std::string repair_hazard(const VolumeOptions &options, const Volume &volume, const Report &before) {
    // The first cause found is the one reported. This one comes first because the counts used
    // below mean little if the two files are not one volume.
    if (std::string cause = foreign_cause(volume, before); !cause.empty())
        return cause + ": the server refuses this pair, so a repair would write to files that are not one volume " +
               "(INDEX comes first). Add --force to repair it anyway";
    const std::string leaked = std::to_string(before.leaked.count);
    // Leaked slots exist, yet no named slot holds bytes, so a repair would free every slot that
    // does. An index naming 0 slots beside 5 leaked ones also meets the next condition; testing
    // this one first gives the more exact message.
    if (before.leaked.count > 0 && !before.named_bytes) {
        // An index without valid entries needs no explanation. One that has some does, since it
        // names slots and yet none that hold bytes.
        std::string named =
            before.valid_entries() == 0
                ? ""
                : " (its " + std::to_string(before.valid_entries()) +
                      " valid entries name only slots at or past the data file's end, or slots of zeros)";
        return options.index + " names none of the " + leaked + " slots of " + options.data + " that hold bytes" +
               named + ", so a repair would free them all: is it that data file's index? Add --force to free them " +
               "anyway";
    }
    // The comparison is strict: with 40 named slots, 40 leaked ones pass this test and 41 do not.
    if (before.leaked.count > before.named_slots)
        return options.index + " names " + std::to_string(before.named_slots) + " slots of " + options.data +
               ", and a repair would free " + leaked +
               " more that hold bytes: is it that data file's index, or another volume's? Add --force to free them "
               "anyway";
    // Catches what the two tests on leaked slots cannot, such as a new, empty data file: nothing
    // in it is leaked, but clearing the entries past its end would empty the index.
    if (std::string cause = no_block_cause(volume, before); !cause.empty())
        return cause + ": the server refuses this pair, and a repair would clear every entry of " + options.index +
               ". Add --force to repair it anyway";
    return "";
}

// A repair looks first: it writes nothing where repair_hazard() finds a
// reason, unless forced, and it keeps residue whose clearing would leave a
// volume that the server refuses.
Report repair(const VolumeOptions &options, Repair repair, bool *keep_beyond_data) {
    // One exclusive opening covers both scans, so the repair acts on the state that was judged.
    // volume goes out of scope on return, before check() opens the pair again.
    Volume volume(options.index, options.data, Access::exclusive);
    Report before = analyse(volume);
    if (std::string hazard = options.force ? "" : repair_hazard(options, volume, before); !hazard.empty())
        throw Error(hazard + " (nothing was changed)");
    // Entries past the data end count as valid, so clearing them can tip the balance. With 10
    // valid entries, 8 of them past the end, and 5 corrupt ones, the server accepts the pair;
    // clearing the 8 would leave 2 against 5, which it refuses, so -r leaks keeps them.
    // Repair::all clears the corrupt entries too and needs no such care. A pair that already looks
    // foreign, which gets here only with --force, gains nothing from keeping them.
    const uint64_t valid = before.valid_entries(), corrupt = before.corrupt_entries();
    *keep_beyond_data = repair == Repair::residue && !pair::looks_foreign(valid, corrupt) &&
                        pair::looks_foreign(valid - before.beyond_data.count, corrupt);
    // This second scan makes the changes. Its report holds what it found while repairing, not what
    // is left.
    Report found = analyse(volume, repair, *keep_beyond_data);
    // Both files are synced before the repair is reported, and a failure throws, so the output
    // does not claim a repair that may not have reached the disk.
    for (const Fd *fd : {&volume.index_fd, &volume.data_fd})
        if (fsync(fd->get()) != 0)
            throw Error(describe(fd == &volume.index_fd ? volume.index_path : volume.data_path, errno));
    return found;
}

}  // namespace

int check(int argc, char *argv[]) {
    VolumeOptions options;
    // A negative status means carry on; any other ends the command with that status.
    if (int status = parse_volume_options(argc, argv, HELP, REPAIR, &options); status >= 0) return status;
    // Any value but "all" selects the weaker repair, the one that leaves corrupt entries alone.
    const Repair repairing = options.repair.empty()    ? Repair::none
                             : options.repair == "all" ? Repair::all
                                                       : Repair::residue;
    // Comes before the repair and the scan, so that neither touches a pair whose new index still
    // waits. That case has a status of its own; every other refusal is thrown and ends with status
    // 1.
    if (std::optional<pair::Refusal> refusal = pair::check_presence(options.index, options.data)) {
        if (refusal->convert_waits) return report_interrupted(options, refusal->path);
        throw Error(refusal->text());
    }
    // The findings of the repair's scan, which the repair result points to.
    Report found;
    std::optional<RepairResult> repaired;
    if (repairing != Repair::none) {
        bool keep_beyond_data = false;
        found = repair(options, repairing, &keep_beyond_data);
        repaired = repair_result(found, repairing, keep_beyond_data);
    }
    // Opened only after repair() has returned and given up its exclusive opening. -U matters only
    // here: repair() asks for exclusive access regardless.
    Volume volume(options.index, options.data, options.force_share ? Access::unlocked : Access::shared);
    // Scanning again makes the status show what remains: 0 if the repair dealt with everything,
    // otherwise the status for the corruptions or kept entries still there.
    Report report = analyse(volume);
    std::string refused = foreign_cause(volume, report);
    // Asked only when there is no cause yet, so that the first one found is the one shown.
    if (refused.empty()) refused = no_block_cause(volume, report);
    CheckResult result = check_result(report, refused, convert_leftovers(options.index, options.data));
    // -q returns only now because the status depends on the scan.
    if (options.quiet) return result.status;
    if (options.json) {
        print_check_json(result, repaired ? &*repaired : nullptr);
    } else {
        print_check_text(result, repaired ? &*repaired : nullptr);
    }
    return result.status;
}

}  // namespace img
