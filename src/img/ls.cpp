// quorletfs-img ls: the regions of a volume and their filesystems, or the
// files at a path in one of them. Sections: arguments; the regions; the
// files, as text and as JSON; the command.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "img/commands.h"
#include "img/file.h"
#include "img/files.h"
#include "img/output.h"

namespace img {

namespace {

constexpr const char *HELP =
    "usage: quorletfs-img ls [-l] [-R] [-a] [--output=json] [-f FORMAT] [-U] INDEX DATA\n"
    "                        [[REGION:]PATH]\n"
    "Without PATH, lists the regions of the volume (-f raw: of the raw image IMAGE,\n"
    "given in place of INDEX DATA) as sparsify names them: partitions by number\n"
    "(\"1\"), logical volumes of LVM2 by group and name (\"vg0/root\"), and their\n"
    "filesystems. With PATH, lists the files of the directory there (or the one\n"
    "file), read from the filesystem's own metadata (ext2/3/4, vfat, XFS, btrfs),\n"
    "with nothing mounted. A disk that is one filesystem takes a PATH without REGION.\n"
    "Symbolic links are never followed. Names that cannot be names of files (holding\n"
    "'/', NUL or a control character) are skipped and named on standard error.\n"
    "-l shows the type and mode, the links, owner and group (as numbers), the size\n"
    "(a device's major and minor numbers), the last modification in UTC and a\n"
    "symbolic link's target; -R lists every directory below; -a shows names that\n"
    "begin with '.'. --output=json (or --json) prints every file's fields as JSON.\n"
    "A volume that a running server holds is refused; -U reads it without the lock.\n"
    "Exit status: 0, or 1 when anything was refused or skipped.\n";

// What the command line asked for. An empty file means that no PATH was given, which ls() takes as
// the request for the regions; paths names what holds the volume, and volume keeps what
// volume_option() read.
struct Arguments {
    bool long_format = false, recursive = false, all = false, json = false;
    VolumeArguments volume;
    std::vector<std::string> paths;
    std::optional<FilePath> file;
};

// Returns nothing once --help was answered, which ls() turns into status 0; a usage error is
// thrown as an Error instead, before the volume is opened.
std::optional<Arguments> parse_arguments(int argc, char *argv[]) {
    OptionParser parser(argc, argv, "alRf:hU",
                        {{"json", no_argument, 'j'},
                         {"output", required_argument, 'o'},
                         {"all", no_argument, 'a'},
                         {"recursive", no_argument, 'R'},
                         {"force-share", no_argument, 'U'},
                         {"help", no_argument, 'h'}});
    Arguments args;
    for (int c; (c = parser.next()) != -1;) {
        const std::string &value = parser.value();
        if (c == 'h') {
            fputs(HELP, stdout);
            return std::nullopt;
        } else if (c == 'j' || c == 'o') {
            // Both spellings set the same field, so the last one given wins: --json --output=human
            // prints text.
            std::optional<bool> json = json_output(c, value);
            if (!json) throw Error("ls: " + unknown_output(value));
            args.json = *json;
        } else if (c == 'l') {
            args.long_format = true;
        } else if (c == 'R') {
            args.recursive = true;
        } else if (c == 'a') {
            args.all = true;
        } else if (!volume_option(c, value, args.volume, "ls")) {
            // Reached for getopt's '?' as well as for an option that volume_option() declines, so
            // this branch has to stay last in the chain.
            throw Error("ls: " + parser.unknown() + " (see --help)");
        }
    }
    // The parser has its operands in order only after next() has returned -1, so this follows the
    // loop. volume_paths() then takes the volume's own paths out of them, and what is left can be
    // one [REGION:]PATH at most.
    std::vector<std::string> operands = parser.operands();
    args.paths = volume_paths(args.volume, operands, "ls");
    if (operands.size() > 1) throw Error("ls: expects one [REGION:]PATH (see --help)");
    if (!operands.empty()) args.file = parse_file_path(operands[0]);
    return args;
}

// -- the regions -----------------------------------------------------------------------

void print_regions(const FoundRegions &found, bool json) {
    if (json) {
        printf("{\"table\": %s, \"regions\": [", found.table.empty() ? "null" : json_string(found.table).c_str());
        // Empty before the first region and ", " from then on, so no comma trails the last one and
        // an empty list prints as [].
        const char *comma = "";
        for (const FoundRegion &region : found.regions) {
            // The braces give printf exactly the 64-bit type that PRId64 reads, and refuse a
            // narrowing conversion at compile time. The strings whose c_str() is passed are
            // temporaries that live until the call ends.
            printf("%s{\"region\": %s, \"start\": %" PRId64 ", \"length\": %" PRId64
                   ", \"type\": %s, \"not_inspected\": %s}",
                   comma, region.name.empty() ? "null" : json_string(region.name).c_str(), int64_t{region.start()},
                   int64_t{region.length()}, region.type.empty() ? "null" : json_string(region.type).c_str(),
                   region.not_inspected.empty() ? "null" : json_string(region.not_inspected).c_str());
            comma = ", ";
        }
        printf("]}\n");
        return;
    }
    // One format serves the heading and the rows, which is why the numbers are turned into strings
    // first. The widths are minimums: a longer name is printed whole and pushes its row to the
    // right.
    const char *row = "%-24s %-15s %-15s %-17s %s\n";
    printf(row, "region", "start (bytes)", "length (bytes)", "type", "not inspected");
    for (const FoundRegion &region : found.regions)
        printf(row, region.name.empty() ? "-" : region.name.c_str(), std::to_string(region.start()).c_str(),
               std::to_string(region.length()).c_str(), region.type.empty() ? "unknown" : region.type.c_str(),
               region.not_inspected.empty() ? "-" : region.not_inspected.c_str());
}

// -- the files, as text and as JSON ----------------------------------------------------------

// "drwxr-xr-x", as ls -l shows a mode.
std::string mode_text(uint32_t mode) {
    // The '?' stays when the type bits match none of the cases below, and a '-' stays for each
    // permission that is not set.
    std::string out = "?---------";
    switch (mode & S_IFMT) {
        case S_IFREG:
            out[0] = '-';
            break;
        case S_IFDIR:
            out[0] = 'd';
            break;
        case S_IFLNK:
            out[0] = 'l';
            break;
        case S_IFCHR:
            out[0] = 'c';
            break;
        case S_IFBLK:
            out[0] = 'b';
            break;
        case S_IFIFO:
            out[0] = 'p';
            break;
        case S_IFSOCK:
            out[0] = 's';
            break;
    }
    const char *letters = "rwxrwxrwx";
    // 0400 shifted right by i runs from the owner's read bit down to 0001, the others' execute
    // bit, and i + 1 skips the type letter. Mode 0640 sets i = 0, 1 and 3, which gives
    // "rw-r-----".
    for (int i = 0; i < 9; i++)
        if ((mode & (0400u >> i)) != 0) out[static_cast<size_t>(i) + 1] = letters[i];
    // Set-user-ID, set-group-ID and sticky share the place of an execute letter, so this must run
    // after the loop above: it reads the 'x' there to choose the case. 04755 gives "rwsr-xr-x",
    // 04644 gives "rwSr--r--".
    auto special = [&out, mode](uint32_t bit, size_t at, char with_x, char without_x) {
        if ((mode & bit) != 0) out[at] = out[at] == 'x' ? with_x : without_x;
    };
    special(S_ISUID, 3, 's', 'S');
    special(S_ISGID, 6, 's', 'S');
    special(S_ISVTX, 9, 't', 'T');
    return out;
}

// Minutes in UTC, whatever the local time zone: 0 gives "1970-01-01 00:00".
std::string time_text(int64_t seconds) {
    const auto t = static_cast<time_t>(seconds);
    tm parts;
    char text[64];
    // A time whose year does not fit into tm is shown as its plain count of seconds. parts is
    // uninitialized until gmtime_r succeeds, and the || keeps strftime from reading it otherwise.
    if (gmtime_r(&t, &parts) == nullptr || strftime(text, sizeof(text), "%Y-%m-%d %H:%M", &parts) == 0)
        return std::to_string(seconds);
    return text;
}

bool is_device(uint32_t mode) { return S_ISCHR(mode) || S_ISBLK(mode); }

// The name comes apart from the file because a single file is shown by the path asked for, and a
// directory's entry by its own name.
void print_long(const FoundFile &file, const std::string &name) {
    const fs::FileStat &st = file.stat;
    // A device's major and minor numbers take the place of the size, as in ls -l, so the count of
    // columns before the date differs by one for a device.
    const std::string size = is_device(st.mode) ? std::to_string(major(st.rdev)) + ", " + std::to_string(minor(st.rdev))
                                                : std::to_string(st.size);
    printf("%s %" PRIu64 " %u %u %s %s %s", mode_text(st.mode).c_str(), st.links, st.uid, st.gid, size.c_str(),
           time_text(st.mtime).c_str(), shown_name(name).c_str());
    if (S_ISLNK(st.mode)) printf(" -> %s", shown_name(file.target).c_str());
    printf("\n");
}

// The type for JSON, where file_json() masks the type bits out of the mode and this word alone
// carries them.
const char *type_word(uint32_t mode) {
    switch (mode & S_IFMT) {
        case S_IFREG:
            return "file";
        case S_IFDIR:
            return "directory";
        case S_IFLNK:
            return "symlink";
        case S_IFCHR:
            return "char";
        case S_IFBLK:
            return "block";
        case S_IFIFO:
            return "fifo";
        case S_IFSOCK:
            return "socket";
        default:
            return "unknown";
    }
}

// One object on one line. The mode is a decimal number, as JSON has no octal: 0755 is printed as
// 493. A reader finds "target" in every object, null unless the file is a symbolic link, but
// "major" and "minor" just in those of devices.
std::string file_json(const FoundFile &file) {
    const fs::FileStat &st = file.stat;
    std::string out = "{\"path\": " + json_string(file.path) + ", \"name\": " + json_string(file.name) +
                      ", \"type\": \"" + type_word(st.mode) + "\", \"mode\": " + std::to_string(st.mode & 07777) +
                      ", \"uid\": " + std::to_string(st.uid) + ", \"gid\": " + std::to_string(st.gid) +
                      ", \"links\": " + std::to_string(st.links) + ", \"size\": " + std::to_string(st.size) +
                      ", \"mtime\": " + std::to_string(st.mtime) + ", \"mtime_nsec\": " + std::to_string(st.mtime_nsec);
    if (is_device(st.mode))
        out += ", \"major\": " + std::to_string(major(st.rdev)) + ", \"minor\": " + std::to_string(minor(st.rdev));
    out += ", \"target\": " + (S_ISLNK(st.mode) ? json_string(file.target) : std::string("null")) + "}";
    return out;
}

// Prints files in the form asked for and keeps what must last from one directory to the next. It
// refers to the Arguments without copying them, so they must outlive it.
struct Printer {
    const Arguments &args;
    bool first_listing = true;
    // Kept across listings, not reset for each directory: with -R the files of all directories
    // form one flat JSON array.
    const char *comma = "";

    // JSON comes before -l, which therefore changes nothing there; it also takes the name from the
    // file itself and leaves the name parameter unused.
    void file(const FoundFile &file, const std::string &name) {
        if (args.json) {
            printf("%s%s", comma, file_json(file).c_str());
            comma = ", ";
        } else if (args.long_format) {
            print_long(file, name);
        } else {
            printf("%s\n", shown_name(name).c_str());
        }
    }

    // The heading with the directory's path is for -R in text; inside the JSON array it would
    // break the syntax, and there each file carries its path anyway. A blank line goes before
    // every heading but the first.
    void listing(const std::string &prefix, const FoundFile &directory, const std::vector<FoundFile> &entries) {
        if (!args.json && args.recursive)
            printf("%s%s:\n", first_listing ? "" : "\n", shown_name(prefix + directory.path).c_str());
        first_listing = false;
        for (const FoundFile &entry : entries) file(entry, entry.name);
    }
};

}  // namespace

// -- the command ---------------------------------------------------------------------

int ls(int argc, char *argv[]) {
    std::optional<Arguments> parsed = parse_arguments(argc, argv);
    if (!parsed) return 0;
    const Arguments &args = *parsed;
    VolumeFiles volume(args.volume, args.paths);
    if (!args.file) {
        print_regions(volume.regions(), args.json);
        return 0;
    }
    const FilePath &path = *args.file;
    // Looked up before the opening of the JSON is printed, so an exception here leaves standard
    // output empty and main() prints just the message.
    const FoundFile start = volume.find(path);
    // Puts the region back in front of paths, as in "vg0/root:", for headings and messages; empty
    // when PATH was given without one.
    const std::string prefix = path.region.empty() ? "" : path.region + ":";
    Printer printer{args};
    if (args.json)
        printf("{\"region\": %s, \"files\": [", path.region.empty() ? "null" : json_string(path.region).c_str());
    // Set by the failure callback, so that what could be read is still printed and the exit status
    // tells of the rest.
    bool failed = false;
    // Anything but a directory is printed by itself, a symbolic link included. The test for a
    // leading '.' below is not applied to it, so a hidden file named outright is shown without -a.
    if (!S_ISDIR(start.stat.mode)) {
        printer.file(start, path.shown());
    } else {
        WalkVisitor visitor;
        // The callbacks hold references to locals of this function, which is sound because walk()
        // is done with them before it returns. Filtering happens here, so a directory with nothing
        // but hidden names still gets its heading with -R.
        visitor.listing = [&](const FoundFile &directory, const std::vector<FoundFile> &entries) {
            std::vector<FoundFile> shown;
            for (const FoundFile &entry : entries)
                if (args.all || entry.name[0] != '.') shown.push_back(entry);
            printer.listing(prefix, directory, shown);
        };
        visitor.failure = [&](const std::string &what) {
            // Standard output is buffered when it goes to a file or a pipe; flushing it first
            // keeps a message after the listings printed before it when both streams go to the
            // same place.
            fflush(stdout);
            fprintf(stderr, "quorletfs-img: %s%s\n", prefix.c_str(), what.c_str());
            failed = true;
        };
        // Hidden directories are not listed, so not walked either.
        if (!args.all) visitor.descend = [](const FoundFile &directory) { return directory.name[0] != '.'; };
        walk(volume.tree(path), start, args.recursive, visitor);
    }
    // Closes the array and object opened above, for a single file and a directory alike, also
    // after failures that the callback took.
    if (args.json) printf("]}\n");
    return failed ? 1 : 0;
}

}  // namespace img
