// Sections: arguments; the source and what it holds; copying to a raw image;
// copying to a volume; the command's steps.
#include "img_convert.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "format.h"
#include "img_install.h"
#include "img_progress.h"
#include "img_volume.h"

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
    "a symbolic link is written where the link leads.\n"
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

constexpr uint64_t VOLUME_BLOCKS = store::VOLUME_SIZE / store::BLOCK_SIZE;

// Blocks moved per transfer: runs of neighbours go in one call of 1 MiB.
// Larger calls were no faster, and stalled more often, on ext4.
constexpr size_t TRANSFER_BLOCKS = 256;

struct Arguments {
    bool raw_in = false, raw_out = true;
    bool probe = true;  // -f raw not given: look for another format's header
    bool force = false, force_share = false;
    int progress = -1;  // -p 1, -q 0, else whether standard error is a terminal
    std::vector<std::string> sources, destinations;
};

bool is_raw(const std::string &format) {
    if (format == "raw") return true;
    if (format == "quorlet") return false;
    throw Error("unknown format " + format + " (raw or quorlet)");
}

// Returns nothing when --help was answered.
std::optional<Arguments> parse_arguments(int argc, char *argv[]) {
    static const option long_options[] = {
        {"force", no_argument, nullptr, 'F'},
        {"force-share", no_argument, nullptr, 'U'},
        {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    Arguments args;
    std::string from, to = "raw";
    bool shown = false, quiet = false;
    optind = 1;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "f:O:hpqU", long_options, nullptr)) != -1) {
        switch (c) {
            case 'f':
                from = optarg;
                break;
            case 'O':
                to = optarg;
                break;
            case 'F':
                args.force = true;
                break;
            case 'U':
                args.force_share = true;
                break;
            case 'p':
                shown = true;
                break;
            case 'q':
                quiet = true;
                break;
            case 'h':
                fputs(HELP, stdout);
                return std::nullopt;
            default:
                throw Error("convert: unknown option or missing value " + std::string(argv[optind - 1]) +
                            " (see --help)");
        }
    }
    if (shown && quiet) throw Error("convert: -p shows progress and -q nothing: give one of them (see --help)");
    args.progress = shown ? 1 : quiet ? 0 : -1;
    std::vector<std::string> paths(argv + optind, argv + argc);
    args.raw_out = is_raw(to);
    size_t out_count = args.raw_out ? 1 : 2;
    if (paths.size() <= out_count || paths.size() > out_count + 2)
        throw Error("convert: expects SRC... DST... for -O " + to + " (see --help)");
    size_t in_count = paths.size() - out_count;
    args.raw_in = from.empty() ? in_count == 1 : is_raw(from);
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

void refuse_other_formats(const Fd &fd, const std::string &path) {
    char head[128] = {};
    size_t got = read_at(fd.get(), path, head, sizeof(head), 0);
    for (const Magic &magic : MAGICS) {
        if (got < magic.offset + magic.bytes.size()) continue;
        if (memcmp(head + magic.offset, magic.bytes.data(), magic.bytes.size()) != 0) continue;
        throw Error(path + " is a " + magic.format +
                    " image, not a raw one; convert it first with\n  qemu-img convert -f " + magic.format + " -O raw " +
                    path + " " + path + ".raw\nor give -f raw to copy its bytes as they are");
    }
}

struct Source {
    std::unique_ptr<Volume> opened;  // the volume, when the convert opened it
    const Volume *volume = nullptr;  // a volume, or else a raw image:
    std::string raw_path;
    Fd raw_fd;
    off_t raw_length = 0;

    uint64_t blocks() const {
        if (volume) return volume->entry_count();
        return static_cast<uint64_t>((raw_length + store::BLOCK_SIZE - 1) / store::BLOCK_SIZE);
    }
};

Source open_source(const Arguments &args) {
    Source source;
    if (!args.raw_in) {
        source.opened = std::make_unique<Volume>(args.sources[0], args.sources[1],
                                                 args.force_share ? Access::unlocked : Access::shared);
        source.volume = source.opened.get();
        return source;
    }
    source.raw_path = args.sources[0];
    source.raw_fd = open_regular(source.raw_path, O_RDONLY);
    if (!args.force_share) lock(source.raw_fd, source.raw_path, LOCK_SH);
    source.raw_length = lseek(source.raw_fd.get(), 0, SEEK_END);
    if (source.raw_length < 0) throw Error(describe(source.raw_path, errno));
    if (source.raw_length > store::VOLUME_SIZE)
        throw Error(source.raw_path + " is larger than the " + std::to_string(store::VOLUME_SIZE) + "-byte volume");
    if (args.probe) {
        refuse_other_formats(source.raw_fd, source.raw_path);
        // The usual slip: an in-place compaction typed as "convert INDEX DATA",
        // which reads the index as a raw image and replaces the data file.
        if (looks_like_index(source.raw_path))
            throw Error(source.raw_path +
                        " looks like the index of a quorletfs volume, not a raw image; a volume is given as INDEX "
                        "DATA:\n  convert -O quorlet INDEX DATA NEW_INDEX NEW_DATA   compacts it (the same pair "
                        "twice: in place)\n  convert INDEX DATA RAW                             makes a raw image\nor "
                        "give -f raw to copy its bytes as they are");
    }
    return source;
}

// Up to TRANSFER_BLOCKS blocks of the served file from first on; the blocks
// between windows read as zeros.
struct Window {
    uint64_t first = 0;
    size_t count = 0;
    std::vector<char> bytes = std::vector<char>(TRANSFER_BLOCKS * store::BLOCK_SIZE);

    char *block(size_t i) { return &bytes[i * store::BLOCK_SIZE]; }
};

// Reads the source window by window, skipping the holes of a raw image and
// of an index without reading them, and a volume's blocks that wanted
// turns down (they read as zeros).
class SourceReader {
   public:
    explicit SourceReader(const Source &source, BlockFilter wanted = nullptr)
        : source_(source), wanted_(std::move(wanted)) {
        if (source.volume) entries_ = std::make_unique<EntryWindows>(*source.volume, TRANSFER_BLOCKS);
    }

    bool next(Window &window) { return source_.volume ? next_from_volume(window) : next_from_raw(window); }

   private:
    bool next_from_raw(Window &window) {
        const off_t block_size = store::BLOCK_SIZE;
        uint64_t blocks = source_.blocks();
        if (next_ >= blocks) return false;
        off_t data = next_data(source_.raw_fd.get(), source_.raw_path, static_cast<off_t>(next_) * block_size);
        if (data < 0 || data >= source_.raw_length) return false;
        off_t hole = next_hole(source_.raw_fd.get(), source_.raw_path, data, source_.raw_length);
        window.first = static_cast<uint64_t>(data / block_size);
        auto end = std::min(blocks, static_cast<uint64_t>((hole + block_size - 1) / block_size));
        window.count = static_cast<size_t>(std::min<uint64_t>(end - window.first, TRANSFER_BLOCKS));
        size_t length = window.count * store::BLOCK_SIZE;
        size_t got = read_at(source_.raw_fd.get(), source_.raw_path, window.bytes.data(), length,
                             static_cast<off_t>(window.first) * block_size);
        std::fill(window.bytes.begin() + static_cast<ptrdiff_t>(got),
                  window.bytes.begin() + static_cast<ptrdiff_t>(length), 0);
        next_ = window.first + window.count;
        return true;
    }

    // Blocks whose slots follow each other in the data file are read in one
    // transfer.
    bool next_from_volume(Window &window) {
        const Volume &volume = *source_.volume;
        while (entries_->next()) {
            const EntryWindows &entries = *entries_;
            window.first = entries.first();
            window.count = entries.size();
            std::fill(window.bytes.begin(),
                      window.bytes.begin() + static_cast<ptrdiff_t>(window.count * store::BLOCK_SIZE), 0);
            bool any = false;
            for (size_t i = 0; i < window.count;) {
                off_t entry = entries[i];
                if (entry == 0 || (wanted_ && !wanted_(window.first + i))) {
                    i++;
                    continue;
                }
                if (!store::is_slot_entry(entry))
                    throw Error(volume.index_path + ": block " + std::to_string(window.first + i) +
                                " has a corrupt entry (see: quorletfs-img check)");
                size_t run = 1;
                while (i + run < window.count &&
                       entries[i + run] == entry + static_cast<off_t>(run) * store::BLOCK_SIZE &&
                       (!wanted_ || wanted_(window.first + i + run)))
                    run++;
                read_at(volume.data_fd.get(), volume.data_path, window.block(i), run * store::BLOCK_SIZE, entry);
                any = true;
                i += run;
            }
            if (any) return true;
        }
        return false;
    }

    const Source &source_;
    BlockFilter wanted_;
    std::unique_ptr<EntryWindows> entries_;
    uint64_t next_ = 0;
};

// Returns the blocks that hold bytes beyond the 1 GiB that a raw image
// holds, and were left out.
uint64_t copy_to_raw(const Source &source, Output &image, Progress &progress) {
    uint64_t dropped = 0;
    SourceReader reader(source);
    Window window;
    while (reader.next(window)) {
        progress.update(window.first);
        // Neighbouring blocks that are not all zeros go in one write; the
        // rest stay holes.
        for (size_t i = 0; i < window.count;) {
            uint64_t block = window.first + i;
            if (all_zero(window.block(i), store::BLOCK_SIZE)) {
                i++;
                continue;
            }
            if (block >= VOLUME_BLOCKS) {
                dropped++;
                i++;
                continue;
            }
            size_t run = 1;
            while (i + run < window.count && block + run < VOLUME_BLOCKS &&
                   !all_zero(window.block(i + run), store::BLOCK_SIZE))
                run++;
            write_at(image.fd.get(), writing_name(image.path), window.block(i), run * store::BLOCK_SIZE,
                     static_cast<off_t>(block) * store::BLOCK_SIZE);
            i += run;
        }
    }
    // The raw image is the served file: 1 GiB, and nothing beyond.
    if (ftruncate(image.fd.get(), store::VOLUME_SIZE) != 0) throw Error(describe(writing_name(image.path), errno));
    return dropped;
}

// Appends blocks to a new volume in served-file order, from slot 1 on: the
// data file in transfers of TRANSFER_BLOCKS slots, the index in windows of
// which only the 4 KiB pages that hold an entry are written. The file is
// new, so the rest stay holes: a sparse source gives a sparse index, never
// one that takes more disk than the index it was copied from.
class VolumeWriter {
   public:
    VolumeWriter(Output &index, Output &data) : index_(index), data_(data) {}

    void add(uint64_t block, const char *bytes) {
        memcpy(&slots_[buffered_ * store::BLOCK_SIZE], bytes, store::BLOCK_SIZE);
        buffered_++;
        off_t entry = static_cast<off_t>(first_slot_ + buffered_ - 1) * store::BLOCK_SIZE;
        if (buffered_ == TRANSFER_BLOCKS) write_slots();

        if (window_used_ && block >= window_first_ + INDEX_WINDOW) write_window();
        if (!window_used_) {
            window_first_ = block - block % INDEX_WINDOW;
            window_low_ = block - window_first_;
            window_used_ = true;
        }
        size_t at = static_cast<size_t>(block - window_first_);
        store::encode_entry(entry, &window_[at * store::ENTRY_SIZE]);
        window_high_ = at + 1;
        index_length_ = static_cast<off_t>(block + 1) * static_cast<off_t>(store::ENTRY_SIZE);
    }

    void finish() {
        write_slots();
        if (window_used_) write_window();
        if (ftruncate(index_.fd.get(), index_length_) != 0) throw Error(describe(writing_name(index_.path), errno));
    }

   private:
    static constexpr size_t INDEX_WINDOW = 131072;  // entries: 1 MiB
    static constexpr size_t PAGE = 4096;            // of the index: what a hole is made of
    static_assert(INDEX_WINDOW * store::ENTRY_SIZE % PAGE == 0, "windows begin on a page");

    void write_slots() {
        if (buffered_ == 0) return;
        write_at(data_.fd.get(), writing_name(data_.path), slots_.data(), buffered_ * store::BLOCK_SIZE,
                 static_cast<off_t>(first_slot_) * store::BLOCK_SIZE);
        first_slot_ += buffered_;
        buffered_ = 0;
    }

    void write_window() {
        size_t from = window_low_ * store::ENTRY_SIZE, to = window_high_ * store::ENTRY_SIZE;
        auto holds_entries = [this, to](size_t page) {
            return !all_zero(reinterpret_cast<const char *>(&window_[page]), std::min(PAGE, to - page));
        };
        // Neighbouring pages that hold entries go in one write.
        for (size_t page = from - from % PAGE; page < to;) {
            if (!holds_entries(page)) {
                page += PAGE;
                continue;
            }
            size_t end = page + PAGE;
            while (end < to && holds_entries(end)) end += PAGE;
            write_at(index_.fd.get(), writing_name(index_.path), reinterpret_cast<const char *>(&window_[page]),
                     std::min(end, to) - page, static_cast<off_t>(window_first_ * store::ENTRY_SIZE + page));
            page = end;
        }
        std::fill(window_.begin() + static_cast<ptrdiff_t>(from), window_.begin() + static_cast<ptrdiff_t>(to), 0);
        window_used_ = false;
    }

    Output &index_, &data_;
    std::vector<char> slots_ = std::vector<char>(TRANSFER_BLOCKS * store::BLOCK_SIZE);
    size_t buffered_ = 0;
    uint64_t first_slot_ = 1;
    std::vector<unsigned char> window_ = std::vector<unsigned char>(INDEX_WINDOW * store::ENTRY_SIZE);
    uint64_t window_first_ = 0;
    size_t window_low_ = 0, window_high_ = 0;
    bool window_used_ = false;
    off_t index_length_ = 0;
};

void copy_to_volume(const Source &source, Output &index, Output &data, Progress &progress) {
    VolumeWriter writer(index, data);
    SourceReader reader(source);
    Window window;
    while (reader.next(window)) {
        progress.update(window.first);
        for (size_t i = 0; i < window.count; i++)
            if (!all_zero(window.block(i), store::BLOCK_SIZE)) writer.add(window.first + i, window.block(i));
    }
    writer.finish();
}

// True when path names a file that a source of this convert is.
bool is_source(const std::string &path, const Arguments &args) {
    return std::any_of(args.sources.begin(), args.sources.end(),
                       [&path](const std::string &source) { return same_file(source, path); });
}

// The same command again completes an interrupted convert into the
// destination volume, and does only that: its source may be the very pair
// that was replaced. Returns whether there was one.
bool complete_earlier(const Arguments &args) {
    if (args.raw_out) return false;
    const std::string &index = args.destinations[0], &data = args.destinations[1];
    if (complete_interrupted(index, data)) {
        if (args.progress != 0)
            fprintf(stderr, "quorletfs-img: completed the interrupted convert into %s %s; nothing else done\n",
                    index.c_str(), data.c_str());
        return true;
    }
    refuse_orphaned_new_index(index, data);
    return false;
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

// Returns the blocks left out of a raw image.
uint64_t copy(const Arguments &args, const Source &source, Output (&outputs)[2]) {
    bool shown = args.progress < 0 ? isatty(STDERR_FILENO) != 0 : args.progress == 1;
    Progress progress("converting", source.blocks(), shown);
    uint64_t dropped = 0;
    if (args.raw_out) {
        dropped = copy_to_raw(source, outputs[0], progress);
    } else {
        copy_to_volume(source, outputs[0], outputs[1], progress);
    }
    progress.update(source.blocks());
    return dropped;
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

void copy_blocks_to_volume(const Volume &volume, const BlockFilter &wanted, const std::function<void(uint64_t)> &added,
                           Output &index, Output &data, Progress &progress) {
    Source source;
    source.volume = &volume;
    VolumeWriter writer(index, data);
    SourceReader reader(source, wanted);
    Window window;
    while (reader.next(window)) {
        progress.update(window.first);
        for (size_t i = 0; i < window.count; i++) {
            if (!wanted(window.first + i) || all_zero(window.block(i), store::BLOCK_SIZE)) continue;
            writer.add(window.first + i, window.block(i));
            added(window.first + i);
        }
    }
    writer.finish();
    progress.update(source.blocks());
}

int convert(int argc, char *argv[]) {
    std::optional<Arguments> parsed = parse_arguments(argc, argv);
    if (!parsed) return 0;
    const Arguments &args = *parsed;
    refuse_swapped_roles(args);
    if (complete_earlier(args)) return 0;
    Source source = open_source(args);
    remove_on_signal();
    Output outputs[2];  // raw: the image; quorlet: index, data
    open_outputs(args, outputs);
    uint64_t dropped = copy(args, source, outputs);
    finish(args, outputs, dropped);
    return 0;
}

}  // namespace img
