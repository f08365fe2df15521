// quorletfs-img convert: between raw images and volumes. Sections:
// arguments; the source; the destinations; the command's steps.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "img/commands.h"
#include "img/options.h"
#include "img/progress.h"
#include "img/reader.h"
#include "img/volume.h"
#include "img/writer.h"

namespace img {

namespace {

constexpr const char *HELP =
    "usage: quorletfs-img convert [-f FORMAT] [-O FORMAT] [--force] [-p|-q] [-U] SRC... DST...\n"
    "Copies a raw image (FORMAT raw: one plain file) or a volume (FORMAT quorlet: an\n"
    "index and a data file) into a new raw image or volume. -O defaults to raw; -f\n"
    "defaults to what the remaining arguments name (one file raw, two quorlet).\n"
    "A raw source that starts with another image format's header (qcow2, VMDK, VHDX,\n"
    "VDI, VHD, QED, LUKS) is refused unless -f raw is given.\n"
    "A new volume stores only the blocks that are not all zeros, in the order of the\n"
    "served file; a new raw image is a 1 GiB sparse file. Existing destinations are\n"
    "replaced only with --force, keeping their mode and owner; a destination that is\n"
    "a symbolic link is written where the link leads. One that is created while the\n"
    "convert runs is left as it is, and the convert fails. The files of an\n"
    "interrupted convert (NAME.idx with NAME.idx.convert-new beside it, NAME.dat\n"
    "while that waits) are refused as the destinations of any other.\n"
    "A new volume whose index is an existing data file, or whose data file an\n"
    "existing index (the source's, or any that the server's rules call one), is\n"
    "refused, --force or not: the two are swapped.\n"
    "The result is written beside the destination, synced, and put in place so that\n"
    "an interruption leaves either the old files or an interrupted convert, which\n"
    "quorletfs-img convert -O quorlet INDEX DATA INDEX DATA completes, with or\n"
    "without --force, doing nothing more (so does the same command again; check\n"
    "and the server print it).\n"
    "-p shows a progress bar, -q none (by default, when standard error is a\n"
    "terminal). -U reads the source without its lock, while a server may change it.\n";

struct Arguments {
    bool raw_in = false, raw_out = true;
    bool probe = true;  // -f raw not given: look for another format's header
    bool force = false, force_share = false;
    bool progress = false, quiet = false;
    std::vector<std::string> sources, destinations;
};

// Returns nothing when --help was answered.
std::optional<Arguments> parse_arguments(int argc, char *argv[]) {
    OptionParser parser(argc, argv, "f:O:hpqU",
                        {{"force", no_argument, 'F'},
                         {"force-share", no_argument, 'U'},
                         {"quiet", no_argument, 'q'},
                         {"help", no_argument, 'h'}});
    Arguments args;
    std::string from, to = "raw";
    for (int c; (c = parser.next()) != -1;) {
        switch (c) {
            case 'f':
                from = parser.value();
                break;
            case 'O':
                to = parser.value();
                break;
            case 'F':
                args.force = true;
                break;
            case 'U':
                args.force_share = true;
                break;
            case 'p':
                args.progress = true;
                break;
            case 'q':
                args.quiet = true;
                break;
            case 'h':
                fputs(HELP, stdout);
                return std::nullopt;
            default:
                throw Error("convert: " + parser.unknown() + " (see --help)");
        }
    }
    if (args.progress && args.quiet) throw Error(std::string("convert: ") + PROGRESS_AND_QUIET + " (see --help)");
    std::vector<std::string> paths = parser.operands();
    args.raw_out = raw_format(to, "");
    size_t out_count = args.raw_out ? 1 : 2;
    if (paths.size() <= out_count || paths.size() > out_count + 2)
        throw Error("convert: expects SRC... DST... for -O " + to + " (see --help)");
    size_t in_count = paths.size() - out_count;
    args.raw_in = from.empty() ? in_count == 1 : raw_format(from, "");
    args.probe = from.empty();
    if (in_count != (args.raw_in ? 1U : 2U))
        throw Error("convert: format " + std::string(args.raw_in ? "raw" : "quorlet") + " takes " +
                    (args.raw_in ? "one file" : "INDEX DATA"));
    args.sources.assign(paths.begin(), paths.begin() + static_cast<ptrdiff_t>(in_count));
    args.destinations.assign(paths.begin() + static_cast<ptrdiff_t>(in_count), paths.end());
    if (!args.raw_out &&
        (args.destinations[0] == args.destinations[1] || same_file(args.destinations[0], args.destinations[1])))
        throw Error("convert: the new index and data file must be two files");
    return args;
}

// -- the source ------------------------------------------------------------------

// Headers of the image formats that qemu-img reads, by its names for them.
struct Magic {
    const char *format;
    size_t offset;
    std::string bytes;
};

const Magic MAGICS[] = {
    {"qcow2", 0, "QFI\xfb"},     {"vmdk", 0, "KDMV"},
    {"vhdx", 0, "vhdxfile"},     {"vdi", 64, std::string("\x7f\x10\xda\xbe", 4)},  // 0xbeda107f, little-endian
    {"vpc", 0, "conectix"},      {"qed", 0, std::string("QED\0", 4)},
    {"luks", 0, "LUKS\xba\xbe"},
};

void refuse_other_formats(const Source &source) {
    const std::string &path = source.name();
    char head[128];
    source.read(0, head, sizeof(head));
    const auto got = static_cast<size_t>(std::min<off_t>(sizeof(head), source.size()));
    for (const Magic &magic : MAGICS) {
        if (got < magic.offset + magic.bytes.size()) continue;
        if (memcmp(head + magic.offset, magic.bytes.data(), magic.bytes.size()) != 0) continue;
        throw Error(path + " is a " + magic.format +
                    " image, not a raw one; convert it first with\n  qemu-img convert -f " + magic.format + " -O raw " +
                    path + " " + path + ".raw\nor give -f raw to copy its bytes as they are");
    }
}

Source open_source(const Arguments &args) {
    Source source(args.raw_in, args.sources, args.force_share);
    if (!args.raw_in) return source;
    source.refuse_larger_than_volume();
    const std::string &path = args.sources[0];
    if (args.probe) {
        refuse_other_formats(source);
        // The usual slip: an in-place compaction typed as "convert INDEX DATA",
        // which reads the index as a raw image and replaces the data file.
        if (looks_like_index(path))
            throw Error(path +
                        " looks like the index of a quorletfs volume, not a raw image; a volume is given as INDEX "
                        "DATA:\n  convert -O quorlet INDEX DATA NEW_INDEX NEW_DATA   compacts it (the same pair "
                        "twice: in place)\n  convert INDEX DATA RAW                             makes a raw image\nor "
                        "give -f raw to copy its bytes as they are");
    }
    return source;
}

// -- the destinations ------------------------------------------------------------

// True when path names a file that a source of this convert is.
bool is_source(const std::string &path, const Arguments &args) {
    return std::any_of(args.sources.begin(), args.sources.end(),
                       [&path](const std::string &source) { return same_file(source, path); });
}

// True when path is one of a volume's backing files: an index, or a file
// beside one that has its name with .idx for .dat, as fstab's default pairs
// them.
bool is_backing_file(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    if (looks_like_index(path)) return true;
    const std::string suffix = ".dat";
    if (path.size() <= suffix.size() || path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    return looks_like_index(path.substr(0, path.size() - suffix.size()) + ".idx");
}

// Refuses a new volume whose index is a data file, or whose data file an
// index: the source's own files given in the wrong order, or another
// volume's that the pair rules tell apart. Either would take the role of the
// other, and the next repair would free the volume. --force does not
// override it: no one means to swap them.
void refuse_swapped_roles(const Arguments &args) {
    if (args.raw_out) return;
    const std::string &index = args.destinations[0], &data = args.destinations[1];
    auto refuse = [](const std::string &path, const std::string &what, const std::string &role) {
        throw Error("convert: " + path + " is " + what + ", not " + role +
                    ": the new volume is given as NEW_INDEX NEW_DATA; are the two swapped? (refused with --force "
                    "too; nothing was written)");
    };
    if (!args.raw_in && same_file(index, args.sources[1])) refuse(index, "the source's data file", "an index");
    if (!args.raw_in && same_file(data, args.sources[0])) refuse(data, "the source's index", "a data file");
    if (only_a_data_file(index))
        refuse(index, "a data file (its slot 0 is empty and its entries are not an index's)", "an index");
    if (only_an_index(data))
        refuse(data, "an index (its slot 0 holds bytes and its entries are an index's)", "a data file");
}

// A source is locked by us already, unless -U; a destination is always
// locked, so that -U never replaces files that a server holds.
void open_outputs(const Arguments &args, Output (&outputs)[2]) {
    if (args.raw_out && is_backing_file(args.destinations[0]))
        throw Error(args.destinations[0] +
                    " is a backing file of a quorletfs volume; a raw image is not written over it (remove it "
                    "first if that is meant)");
    for (size_t i = 0; i < args.destinations.size(); i++) {
        const std::string &path = args.destinations[i];
        open_output(outputs[i], path, static_cast<int>(i), args.force, !args.force_share && is_source(path, args));
    }
}

// -- the command's steps ---------------------------------------------------------

// Returns the blocks left out of a raw image.
uint64_t copy(const Arguments &args, const Source &source, Output (&outputs)[2]) {
    Progress progress("converting", source.blocks(), progress_shown(args.progress, args.quiet));
    Reader reader(source);
    reader.read_ahead();
    if (args.raw_out) return copy_to_raw(reader, outputs[0], progress);
    copy_to_volume(reader, outputs[0], outputs[1], progress);
    return 0;
}

void finish(const Arguments &args, Output (&outputs)[2], uint64_t dropped) {
    if (args.raw_out) {
        install_raw(outputs[0]);
    } else {
        install_volume(outputs[0], outputs[1]);
    }
    if (dropped > 0)
        fprintf(stderr, "quorletfs-img: %llu blocks beyond the 1 GiB volume were not copied into the raw image\n",
                static_cast<unsigned long long>(dropped));
}

}  // namespace

int convert(int argc, char *argv[]) {
    std::optional<Arguments> parsed = parse_arguments(argc, argv);
    if (!parsed) return 0;
    const Arguments &args = *parsed;
    refuse_swapped_roles(args);
    // The same command again completes an interrupted convert into the
    // destination volume, and does only that.
    if (!args.raw_out && complete_earlier(args.destinations[0], args.destinations[1], args.quiet)) return 0;
    Source source = open_source(args);
    remove_on_signal();
    Output outputs[2];  // raw: the image; quorlet: index, data
    open_outputs(args, outputs);
    uint64_t dropped = copy(args, source, outputs);
    finish(args, outputs, dropped);
    return 0;
}

}  // namespace img
