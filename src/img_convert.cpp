#include "img_convert.h"

#include <fcntl.h>
#include <getopt.h>
#include <libgen.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "format.h"
#include "img_volume.h"

namespace img {

namespace {

constexpr const char *HELP =
    "usage: quorletfs-img convert [-f FORMAT] [-O FORMAT] [--force] SRC... DST...\n"
    "Copies a raw image (FORMAT raw: one plain file) or a volume (FORMAT quorlet: an\n"
    "index and a data file) into a new raw image or volume. -O defaults to raw; -f\n"
    "defaults to what the remaining arguments name (one file raw, two quorlet).\n"
    "A new volume stores only the blocks that are not all zeros, in the order of the\n"
    "served file; a new raw image is a 1 GiB sparse file. Existing destinations are\n"
    "replaced only with --force. The result is written under temporary names, synced,\n"
    "and renamed at the end.\n";

constexpr uint64_t VOLUME_BLOCKS = store::VOLUME_SIZE / store::BLOCK_SIZE;

// Temporary files to remove if a signal ends the convert; plain arrays, as
// the handler may only call async-signal-safe functions.
std::array<std::array<char, 4096>, 2> temp_names{};

void remove_temps_and_die(int signum) {
    for (auto &name : temp_names)
        if (name[0] != '\0') unlink(name.data());
    signal(signum, SIG_DFL);
    raise(signum);
}

// The file that will appear under path, written meanwhile under a temporary
// name beside it.
struct Output {
    std::string path, temp;
    int fd = -1;
    int lock_fd = -1;  // the existing file being replaced, locked
    size_t slot = 0;   // its entry in temp_names

    ~Output() {
        if (fd >= 0) close(fd);
        if (lock_fd >= 0) close(lock_fd);
        if (!temp.empty()) unlink(temp.c_str());
        temp_names[slot][0] = '\0';
    }
};

void prepare(Output &out, const std::string &path, size_t slot, bool force, const std::vector<std::string> &sources) {
    out.path = path;
    out.slot = slot;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (!force) throw Error(path + " exists; use --force to replace it");
        bool is_source = false;
        for (const std::string &source : sources) is_source = is_source || same_file(source, path);
        // A source is already locked by us; any other file that a running
        // quorletfs serves must not be replaced under it.
        if (!is_source) out.lock_fd = open_locked(path, O_RDONLY, LOCK_EX);
    }
    std::string pattern = path + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    out.fd = mkstemp(name.data());
    if (out.fd < 0) throw Error(path + ": cannot create a temporary file beside it: " + strerror(errno));
    out.temp = name.data();
    if (out.temp.size() < temp_names[slot].size())
        memcpy(temp_names[slot].data(), out.temp.c_str(), out.temp.size() + 1);
    mode_t mask = umask(0);
    umask(mask);
    if (fchmod(out.fd, 0666 & ~mask) != 0) throw Error(out.temp + ": " + strerror(errno));
}

void sync_file(const Output &out) {
    if (fsync(out.fd) != 0) throw Error(out.temp + ": " + strerror(errno));
}

void sync_directory(const std::string &path) {
    std::vector<char> copy(path.begin(), path.end());
    copy.push_back('\0');
    int fd = ::open(dirname(copy.data()), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || fsync(fd) != 0) {
        int err = errno;
        if (fd >= 0) close(fd);
        throw Error(path + ": cannot sync its directory: " + strerror(err));
    }
    close(fd);
}

void install(Output &out) {
    if (rename(out.temp.c_str(), out.path.c_str()) != 0) throw Error(out.path + ": " + strerror(errno));
    out.temp.clear();
    temp_names[out.slot][0] = '\0';
    sync_directory(out.path);
}

// A progress bar on standard error, when that is a terminal.
class Progress {
   public:
    explicit Progress(uint64_t total) : total_(total), shown_(isatty(STDERR_FILENO) && total > 0) {}
    ~Progress() {
        if (shown_ && percent_ >= 0) fputc('\n', stderr);
    }
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    void update(uint64_t done) {
        if (!shown_) return;
        int percent = static_cast<int>(done * 100 / total_);
        if (percent == percent_) return;
        percent_ = percent;
        std::string bar(static_cast<size_t>(percent / 2), '#');
        fprintf(stderr, "\rconverting [%-50s] %3d%%", bar.c_str(), percent);
        fflush(stderr);
    }

   private:
    uint64_t total_;
    bool shown_;
    int percent_ = -1;
};

struct Source {
    std::unique_ptr<Volume> volume;  // a volume, or else a raw image:
    std::string raw_path;
    int raw_fd = -1;
    off_t raw_length = 0;

    ~Source() {
        if (raw_fd >= 0) close(raw_fd);
    }

    uint64_t blocks() const {
        if (volume) return volume->entries.size();
        return static_cast<uint64_t>((raw_length + store::BLOCK_SIZE - 1) / store::BLOCK_SIZE);
    }

    // The first block from block on that may hold data: holes of a raw image
    // are skipped without reading them.
    uint64_t next(uint64_t block) const {
        if (volume || block >= blocks()) return block;
        off_t at = lseek(raw_fd, static_cast<off_t>(block) * store::BLOCK_SIZE, SEEK_DATA);
        if (at < 0) return errno == ENXIO ? blocks() : block;
        return std::max(block, static_cast<uint64_t>(at / store::BLOCK_SIZE));
    }

    // Fills buf with the block; false when it is all zeros.
    bool read(uint64_t block, char *buf) const {
        if (volume) return volume->read_block(block, buf);
        return read_block_at(raw_fd, raw_path, buf, static_cast<off_t>(block) * store::BLOCK_SIZE);
    }
};

bool is_raw(const std::string &format) {
    if (format == "raw") return true;
    if (format == "quorlet") return false;
    throw Error("unknown format " + format + " (raw or quorlet)");
}

}  // namespace

int convert(int argc, char *argv[]) {
    static const option long_options[] = {
        {"force", no_argument, nullptr, 'F'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    std::string from, to = "raw";
    bool force = false;
    optind = 1;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "f:O:h", long_options, nullptr)) != -1) {
        switch (c) {
            case 'f':
                from = optarg;
                break;
            case 'O':
                to = optarg;
                break;
            case 'F':
                force = true;
                break;
            case 'h':
                fputs(HELP, stdout);
                return 0;
            default:
                throw Error("convert: unknown option or missing value " + std::string(argv[optind - 1]) +
                            " (see --help)");
        }
    }
    std::vector<std::string> paths(argv + optind, argv + argc);
    bool raw_out = is_raw(to);
    size_t out_count = raw_out ? 1 : 2;
    if (paths.size() <= out_count || paths.size() > out_count + 2)
        throw Error("convert: expects SRC... DST... for -O " + to + " (see --help)");
    size_t in_count = paths.size() - out_count;
    bool raw_in = from.empty() ? in_count == 1 : is_raw(from);
    if (in_count != (raw_in ? 1U : 2U))
        throw Error("convert: format " + std::string(raw_in ? "raw" : "quorlet") + " takes " +
                    (raw_in ? "one file" : "INDEX DATA"));
    std::vector<std::string> sources(paths.begin(), paths.begin() + static_cast<ptrdiff_t>(in_count));
    if (!raw_out && (paths[in_count] == paths[in_count + 1] || same_file(paths[in_count], paths[in_count + 1])))
        throw Error("convert: the new index and data file must be two files");

    Source source;
    if (raw_in) {
        source.raw_path = sources[0];
        source.raw_fd = open_locked(source.raw_path, O_RDONLY, LOCK_SH);
        source.raw_length = lseek(source.raw_fd, 0, SEEK_END);
        if (source.raw_length < 0) throw Error(source.raw_path + ": " + strerror(errno));
        if (source.raw_length > store::VOLUME_SIZE)
            throw Error(source.raw_path + " is larger than the " + std::to_string(store::VOLUME_SIZE) + "-byte volume");
    } else {
        source.volume = std::make_unique<Volume>(sources[0], sources[1]);
    }

    std::array<Output, 2> outputs;  // raw: the image; quorlet: index, data
    for (size_t i = 0; i < out_count; i++) prepare(outputs[i], paths[in_count + i], i, force, sources);
    for (int signum : {SIGINT, SIGTERM, SIGHUP}) signal(signum, remove_temps_and_die);

    std::vector<unsigned char> index;  // the new volume's index
    off_t slots = 0;
    uint64_t dropped = 0;
    std::vector<char> buf(store::BLOCK_SIZE);
    uint64_t blocks = source.blocks();
    {
        Progress progress(blocks);
        for (uint64_t block = source.next(0); block < blocks; block = source.next(block + 1)) {
            progress.update(block);
            if (!source.read(block, buf.data())) continue;
            if (raw_out) {
                // The raw image is the served file: 1 GiB, and nothing beyond.
                if (block >= VOLUME_BLOCKS) {
                    dropped++;
                    continue;
                }
                write_at(outputs[0].fd, outputs[0].temp, buf.data(), buf.size(),
                         static_cast<off_t>(block) * store::BLOCK_SIZE);
                continue;
            }
            slots++;
            write_at(outputs[1].fd, outputs[1].temp, buf.data(), buf.size(), slots * store::BLOCK_SIZE);
            index.resize((block + 1) * store::ENTRY_SIZE);
            store::encode_entry(slots * store::BLOCK_SIZE, &index[block * store::ENTRY_SIZE]);
        }
        progress.update(blocks);
    }
    if (raw_out) {
        if (ftruncate(outputs[0].fd, store::VOLUME_SIZE) != 0) throw Error(outputs[0].temp + ": " + strerror(errno));
    } else {
        write_at(outputs[0].fd, outputs[0].temp, reinterpret_cast<const char *>(index.data()), index.size(), 0);
    }
    for (size_t i = 0; i < out_count; i++) sync_file(outputs[i]);
    // The data file first: an index never appears before the slots it names.
    for (size_t i = out_count; i-- > 0;) install(outputs[i]);
    if (dropped > 0)
        fprintf(stderr, "quorletfs-img: %llu blocks beyond the 1 GiB volume were not copied into the raw image\n",
                static_cast<unsigned long long>(dropped));
    return 0;
}

}  // namespace img
