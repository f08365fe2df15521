// quorletfs-img create: a new, empty volume. Sections: arguments; refusing
// what exists; making the files; the command.
//
// A new volume is two empty files, as the server makes them on its first
// start: created with O_EXCL, so that no file that exists is ever opened,
// with the mode that the umask leaves of 0666, and synced with their
// directories before the command ends.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "img/commands.h"
#include "img/file.h"
#include "img/options.h"
#include "img/size.h"
#include "volume/pair.h"

namespace img {

namespace {

constexpr const char *HELP =
    "usage: quorletfs-img create [-f quorlet] [-q] INDEX DATA [SIZE]\n"
    "Makes a new, empty volume: an empty index and an empty data file, as the server\n"
    "makes them on its first start, with the mode that the umask leaves of 0666.\n"
    "A path that is a symbolic link is created where the link leads. Refuses, and\n"
    "writes nothing, when either file exists, when a convert's new index waits beside\n"
    "INDEX, and where the file system cannot lock the files against a second server.\n"
    "Both files and their directories are synced before it ends.\n"
    "SIZE, as qemu-img create takes it, may end in B, K, M, G, T, P or E (powers of\n"
    "1024) and must be 1G, the only size that a volume has; -f takes quorlet only.\n"
    "-q prints nothing.\n";

struct Arguments {
    std::string index, data;
    bool quiet = false;
};

// Returns nothing when --help was answered.
std::optional<Arguments> parse_arguments(int argc, char *argv[]) {
    OptionParser parser(argc, argv, "f:hq", {{"quiet", no_argument, 'q'}, {"help", no_argument, 'h'}});
    Arguments args;
    for (int c; (c = parser.next()) != -1;) {
        if (c == 'h') {
            fputs(HELP, stdout);
            return std::nullopt;
        } else if (c == 'f' && parser.value() != "quorlet") {
            throw Error("create: makes volumes (-f quorlet) only, not " + parser.value() +
                        "; a raw image is any file of 1 GiB (truncate -s 1G FILE)");
        } else if (c == 'q') {
            args.quiet = true;
        } else if (c != 'f') {
            throw Error("create: " + parser.unknown() + " (see --help)");
        }
    }
    const std::vector<std::string> operands = parser.operands();
    if (operands.size() != 2 && operands.size() != 3) throw Error("create: expects INDEX DATA (see --help)");
    if (operands.size() == 3) parse_volume_size("create: SIZE", operands[2]);
    args.index = operands[0];
    args.data = operands[1];
    return args;
}

// -- refusing what exists ------------------------------------------------------

// One file of the pair as given and where it is made.
struct Name {
    std::string given, path;
};

void refuse_existing(const Name &index, const Name &data) {
    std::vector<std::string> existing;
    for (const Name *name : {&index, &data}) {
        struct stat st;
        if (lstat(name->path.c_str(), &st) == 0) {
            existing.push_back(name->given + (name->path != name->given ? " (a link to " + name->path + ")" : ""));
        } else if (errno != ENOENT) {
            throw Error(describe(name->given, errno));
        }
    }
    if (!existing.empty())
        throw Error((existing.size() == 1 ? existing[0] + " exists" : existing[0] + " and " + existing[1] + " exist") +
                    "; create makes a new volume and replaces nothing (nothing was written)");
    std::error_code index_error, data_error;
    std::filesystem::path index_at = std::filesystem::weakly_canonical(index.path, index_error),
                          data_at = std::filesystem::weakly_canonical(data.path, data_error);
    if (index.path == data.path || (!index_error && !data_error && index_at == data_at))
        throw Error("create: the index and the data file must be two files, not " + index.given + " and " + data.given);
    // Both missing beside a waiting convert is a convert interrupted before
    // its data file was put in place: a new pair would hide it.
    if (std::optional<pair::Refusal> refusal = pair::check_presence(index.path, data.path))
        throw Error(refusal->text());
}

// -- making the files ------------------------------------------------------------

std::string directory_of(const std::string &path) {
    std::string dir = std::filesystem::path(path).parent_path().string();
    return dir.empty() ? "." : dir;
}

// A file that this command made, removed again unless kept, so that a
// create that fails half-way leaves nothing behind.
class NewFile {
   public:
    // Creates path, which must not exist, and locks it, so that no server
    // starts on half a pair.
    explicit NewFile(const std::string &path) : path_(path) {
        fd_ = Fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (fd_.get() < 0) {
            int err = errno;
            if (err == EEXIST) throw Error(path + " appeared while the volume was created; nothing was replaced");
            if (err == ENOENT)
                throw Error(path + ": cannot create it: its directory " + directory_of(path) + " does not exist");
            throw Error(path + ": cannot create it: " + strerror(err));
        }
        if (int locked = pair::lock(fd_.get(), true); locked != 0) {
            // Held: someone opened it as soon as it appeared, most likely a
            // server that serves it now, so it stays.
            if (locked != -EWOULDBLOCK) unlink(path.c_str());
            throw Error(path + ": " + pair::lock_cause(locked));
        }
    }
    ~NewFile() {
        if (fd_.get() >= 0 && !kept_) unlink(path_.c_str());
    }
    NewFile(const NewFile &) = delete;
    NewFile &operator=(const NewFile &) = delete;

    void sync() const {
        if (fsync(fd_.get()) != 0) throw Error(describe(path_, errno));
    }
    void keep() { kept_ = true; }

   private:
    std::string path_;
    Fd fd_;
    bool kept_ = false;
};

// A new name lives in its directory: without this sync a crash could lose
// the files after create said they were made. A file system that cannot sync
// a directory (EINVAL) is taken as it is, as the server takes it.
void sync_directory(const std::string &path) {
    const std::string dir = directory_of(path);
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0 && (fsync(fd.get()) == 0 || errno == EINVAL)) return;
    int err = errno;
    throw Error(path + ": cannot sync its directory " + dir + ": " + strerror(err));
}

}  // namespace

int create(int argc, char *argv[]) {
    std::optional<Arguments> parsed = parse_arguments(argc, argv);
    if (!parsed) return 0;
    // Made where a link leads, as convert writes where a destination's link
    // leads.
    const Name index{parsed->index, resolve_links(parsed->index)}, data{parsed->data, resolve_links(parsed->data)};
    refuse_existing(index, data);
    // The server's order: the data file first.
    NewFile data_file(data.path);
    NewFile index_file(index.path);
    data_file.sync();
    index_file.sync();
    sync_directory(data.path);
    if (directory_of(index.path) != directory_of(data.path)) sync_directory(index.path);
    data_file.keep();
    index_file.keep();
    if (!parsed->quiet)
        printf("created an empty volume: index %s, data file %s\n", index.given.c_str(), data.given.c_str());
    return 0;
}

}  // namespace img
