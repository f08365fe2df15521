// quorletfs-img cat: a file's bytes, read from its filesystem's own maps,
// on standard output.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "img/commands.h"
#include "img/file.h"
#include "img/files.h"

namespace img {

namespace {

// Parses the volume options and operands, opens the volume once, then looks up each path and
// streams that file's bytes through write_out to standard output, in operand order. All operands
// are parsed before the volume is opened, but each is looked up only when its turn comes. An error
// on a later path therefore leaves the bytes of the earlier files already written.
constexpr const char *HELP =
    "usage: quorletfs-img cat [-f FORMAT] [-U] INDEX DATA [REGION:]PATH...\n"
    "Writes the bytes of each regular file named to standard output, one after the\n"
    "other, read from its filesystem's own maps (ext2/3/4, vfat, XFS, btrfs) with\n"
    "nothing mounted: holes and unwritten extents as zeros. Only that file's blocks\n"
    "and the metadata that leads to them are read. REGION is as quorletfs-img ls\n"
    "lists it (\"1\", \"vg0/root\"); a disk that is one filesystem takes /PATH alone.\n"
    "-f raw reads the raw image IMAGE in place of INDEX DATA. Symbolic links are not\n"
    "followed. A volume that a running server holds is refused; -U reads it without\n"
    "the lock.\n";

struct Arguments {
    VolumeArguments volume;
    std::vector<std::string> paths;
    std::vector<FilePath> files;
};

std::optional<Arguments> parse_arguments(int argc, char *argv[]) {
    OptionParser parser(argc, argv, "f:hU", {{"force-share", no_argument, 'U'}, {"help", no_argument, 'h'}});
    Arguments args;
    for (int c; (c = parser.next()) != -1;) {
        if (c == 'h') {
            fputs(HELP, stdout);
            return std::nullopt;
        }
        if (!volume_option(c, parser.value(), args.volume, "cat"))
            throw Error("cat: " + parser.unknown() + " (see --help)");
    }
    std::vector<std::string> operands = parser.operands();
    // Has to come before the test and the loop below, which take whatever is left in operands as
    // REGION:PATH.
    args.paths = volume_paths(args.volume, operands, "cat");
    if (operands.empty()) throw Error("cat: expects REGION:PATH after the volume (see --help)");
    for (const std::string &operand : operands) args.files.push_back(parse_file_path(operand));
    return args;
}

// write may take fewer bytes than it is given, as on a pipe, so the loop moves on by what was
// taken until count reaches 0.
void write_out(const char *bytes, size_t count) {
    while (count > 0) {
        const ssize_t wrote = write(STDOUT_FILENO, bytes, count);
        // A signal arrived before any byte was taken, so the same range is tried again.
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0) throw Error(std::string("standard output: ") + strerror(errno));
        bytes += wrote;
        count -= static_cast<size_t>(wrote);
    }
}

}  // namespace

int cat(int argc, char *argv[]) {
    std::optional<Arguments> parsed = parse_arguments(argc, argv);
    if (!parsed) return 0;
    VolumeFiles volume(parsed->volume, parsed->paths);
    for (const FilePath &path : parsed->files) {
        const FoundFile file = volume.find(path);
        // Tested ahead of the regular-file check so that the message can name the link's target.
        if (S_ISLNK(file.stat.mode))
            throw Error(path.shown() + " is a symbolic link to " + shown_name(file.target) + ", not followed");
        if (!S_ISREG(file.stat.mode)) throw Error(path.shown() + " is " + type_phrase(file.stat.mode));
        // Puts the path in front of the reason, since several may have been given.
        try {
            volume.tree(path).read(file.id, write_out);
        } catch (const fs::Refused &refusal) {
            throw Error(path.shown() + ": " + refusal.what());
        }
    }
    return 0;
}

}  // namespace img
