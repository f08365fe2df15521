// quorletfs-img: inspects, checks, maps and converts quorletfs volumes
// offline. See quorletfs-img(1). Each command is in a file of its own; this
// one only finds it.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>

#include "img/commands.h"
#include "volume/pair.h"

#ifndef QUORLETFS_VERSION
#error "QUORLETFS_VERSION comes from the project version in CMakeLists.txt"
#endif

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
    "  ls INDEX DATA [PATH]  the regions inside a volume, or the files at PATH in one\n"
    "  cat INDEX DATA PATH   a file's bytes, read from its filesystem with nothing mounted\n"
    "  copy-out INDEX DATA PATH... DESTDIR  files and trees out of a volume\n"
    "\n"
    "quorletfs-img COMMAND --help describes one command; --version prints the version.\n";

}  // namespace

int main(int argc, char *argv[]) {
    // Nothing can be said where standard error is closed and /dev/null
    // cannot be opened.
    if (!pair::take_standard_descriptors()) return 1;
    if (argc < 2 || strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "help") == 0) {
        fputs(USAGE, argc < 2 ? stderr : stdout);
        return argc < 2 ? 1 : 0;
    }
    // Past a file-size limit a write then fails with EFBIG, and the command
    // ends with its message and removes what it was writing.
    signal(SIGXFSZ, SIG_IGN);
    if (strcmp(argv[1], "--version") == 0 || strcmp(argv[1], "-V") == 0) {
        printf("quorletfs-img %s\n", QUORLETFS_VERSION);
        return 0;
    }
    const struct {
        const char *name;
        int (*run)(int, char *[]);
    } commands[] = {{"create", img::create},   {"info", img::info},         {"check", img::check},
                    {"map", img::map},         {"convert", img::convert},   {"compare", img::compare},
                    {"measure", img::measure}, {"sparsify", img::sparsify}, {"ls", img::ls},
                    {"cat", img::cat},         {"copy-out", img::copy_out}};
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
