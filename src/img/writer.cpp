// Sections: names; signals; steps of an install; completing an interrupted
// convert; opening an output; copying; putting outputs in place.
#include "img/writer.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "img/volume.h"
#include "volume/format.h"
#include "volume/pair.h"

namespace img {

namespace {

// Blocks moved per transfer: runs of neighbours go in one call of 1 MiB.
// Larger calls were no faster, and stalled more often, on ext4.
constexpr size_t TRANSFER_BLOCKS = 256;

// -- names -----------------------------------------------------------------------

// Names of a file being written and of one that waits to be put in place,
// beside path (its links followed).
std::string writing_name(const std::string &path) { return path + ".convert-tmp"; }
std::string ready_name(const std::string &path) { return path + pair::READY_SUFFIX; }

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// -- signals ---------------------------------------------------------------------

// The names being written, for the signal handler: plain arrays, as it may
// only call async-signal-safe functions.
std::array<std::array<char, PATH_MAX>, 2> writing_names{};

void remove_and_die(int signum) {
    for (auto &name : writing_names)
        if (name[0] != '\0') unlink(name.data());
    signal(signum, SIG_DFL);
    raise(signum);
}

// SIGPIPE too: a convert whose standard error went to a pipe that closed
// would otherwise leave its temporaries behind.
constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signum : STOP_SIGNALS) sigaddset(&set, signum);
    return set;
}

// Keeps the stop signals waiting; they arrive when the returned mask is
// restored, or never if the process ends first.
sigset_t hold_signals() {
    sigset_t set = stop_signals(), old;
    sigprocmask(SIG_BLOCK, &set, &old);
    return old;
}

void forget_writing_name(int slot) {
    sigset_t old = hold_signals();
    writing_names[static_cast<size_t>(slot)][0] = '\0';
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

// -- steps of an install --------------------------------------------------------

void sync_directory(const std::string &path) {
    std::string dir = std::filesystem::path(path).parent_path().string();
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || fsync(fd) != 0) {
        int err = errno;
        if (fd >= 0) close(fd);
        throw Error(path + ": cannot sync its directory: " + strerror(err));
    }
    close(fd);
}

void rename_file(const std::string &from, const std::string &to) {
    if (rename(from.c_str(), to.c_str()) != 0)
        throw Error(to + ": cannot rename " + from + " to it: " + strerror(errno));
    sync_directory(to);
}

// Renames from to to, which must not exist: false, and nothing moved, when
// it does (it was created while the convert ran).
bool rename_to_new(const std::string &from, const std::string &to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        sync_directory(to);
        return true;
    }
    const int err = errno;
    if (err == EEXIST) return false;
    if (err != EINVAL && err != ENOSYS) throw Error(to + ": cannot rename " + from + " to it: " + strerror(err));
    // A file system without RENAME_NOREPLACE (NFS, most FUSE ones) refuses a
    // link over a name too.
    if (link(from.c_str(), to.c_str()) != 0) {
        if (errno == EEXIST) return false;
        // One that links nothing either leaves only a look before the rename.
        if (exists(to)) return false;
        rename_file(from, to);
        return true;
    }
    if (unlink(from.c_str()) != 0) throw Error(describe(from, errno));
    sync_directory(to);
    return true;
}

bool ends_with(const std::string &text, const std::string &end) {
    return text.size() > end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Refuses a destination that belongs to an interrupted convert waiting to
// be put in place: NAME.idx with a new index waiting beside it, or a file
// that reads as an index waiting there; NAME.dat (in place, waiting as
// NAME.dat.convert-new, or not there yet) beside the new index of NAME.idx,
// as fstab's default pairs them. Only the command that completes that
// convert may move its files, and nothing may remove or replace them: the
// new index is the only map of its data file, which may be the only copy.
void refuse_waiting_convert(const std::string &path) {
    const std::string stem = path.substr(0, path.size() - std::min<size_t>(path.size(), 4));
    const bool is_data = ends_with(path, ".dat"), data_known = is_data || ends_with(path, ".idx");
    const std::string index = is_data ? stem + ".idx" : path, data = data_known ? stem + ".dat" : "DATA";
    if (!exists(ready_name(index))) return;
    if (!data_known && !looks_like_index(ready_name(index))) return;
    std::string waiting = ready_name(index), command = pair::completion_command(index, data);
    if (exists(ready_name(data))) waiting += " and " + ready_name(data);
    if (!data_known) command += " (DATA: its data file)";
    if (data_known && !exists(data) && !exists(ready_name(data)))
        command = "(its data file " + data + " is missing: put it back first)\n  " + command;
    throw Error(path + ": an interrupted convert into " + index + " " + data + " waits here (" + waiting +
                "), which only\n  " + command + "\ncompletes; no other convert removes or replaces its files: " +
                "complete it first, or move " + ready_name(index) + " away if it is not wanted; nothing was written");
}

// Removes a leftover of an earlier convert, unless one still writes it.
void remove_leftover(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISREG(st.st_mode)) {
        // Opened for writing where permitted, as the OFD fallback of an
        // exclusive lock needs.
        Fd fd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        if (fd.get() < 0) fd = Fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (fd.get() >= 0 && pair::lock(fd.get(), true) == -EWOULDBLOCK)
            throw Error(path + " is being written by another quorletfs-img convert");
    }
    if (unlink(path.c_str()) != 0 && errno != ENOENT) throw Error(describe(path, errno));
}

void sync_file(const Output &out) {
    if (fsync(out.fd.get()) != 0) throw Error(describe(writing_name(out.path), errno));
}

// The last steps of an install, once the whole new pair waits under its
// ready names: the old index goes first, so that no moment leaves it beside
// the new data file, then the data file moves and the index last. The
// index's name is empty by then, and so is the data file's where
// data_is_new (nothing was there when the command began): a file that
// appears there meanwhile (a volume created and served) is never renamed
// over. Returns the name found taken, where it stopped, or "" once both
// are in place.
std::string put_in_place(const std::string &index, const std::string &data, bool old_index, bool data_waits,
                         bool data_is_new) {
    if (old_index) {
        if (unlink(index.c_str()) != 0 && errno != ENOENT) throw Error(describe(index, errno));
        sync_directory(index);
    }
    if (data_waits) {
        if (!data_is_new) {
            rename_file(ready_name(data), data);
        } else if (!rename_to_new(ready_name(data), data)) {
            return data;
        }
    }
    return rename_to_new(ready_name(index), index) ? "" : index;
}

// -- completing an interrupted convert -------------------------------------------

// Moves an interrupted convert's files into place: the new index waits
// beside a data file with no index, or the whole new pair waits beside the
// old one (the convert stopped before the old index was removed). False
// when there was none.
bool complete_interrupted(const std::string &index_path, const std::string &data_path) {
    std::string index = resolve_links(index_path), data = resolve_links(data_path);
    // Where the file system lacks RENAME_NOREPLACE a file goes in as a link,
    // and then its ready name goes: a convert stopped between the two left
    // both names on one file, and only that unlink to do.
    bool linked = false;
    for (const std::string &path : {data, index}) {
        if (!exists(ready_name(path)) || !same_file(ready_name(path), path)) continue;
        if (unlink(ready_name(path).c_str()) != 0) throw Error(describe(ready_name(path), errno));
        sync_directory(path);
        linked = true;
    }
    if (linked && !exists(ready_name(index))) return true;
    const bool old_index = exists(index), data_waits = exists(ready_name(data));
    // A new index beside the old one alone is not this: see
    // refuse_orphaned_new_index(). Nor is one with no data file, in place or
    // waiting: that convert was into another pair.
    if (!exists(ready_name(index)) || (old_index && !data_waits) || (!data_waits && !exists(data))) return false;
    // Both files stay locked while they move, so that neither another
    // convert nor a server takes them half-way.
    Fd new_index = open_to_lock(ready_name(index), LOCK_EX);
    Fd new_data;
    if (data_waits) new_data = open_to_lock(ready_name(data), LOCK_EX);
    for (const Fd *fd : {&new_index, &new_data}) {
        int locked = fd->get() >= 0 ? pair::lock(fd->get(), true) : 0;
        if (locked == -EWOULDBLOCK)
            throw Error(index + ": its interrupted convert is being completed by another quorletfs-img");
        if (locked != 0) throw Error(index + ": cannot lock its interrupted convert's files: " + strerror(-locked));
    }
    // The old index is removed only when no other process holds it: no
    // server starts beside a waiting convert, but one may have been started
    // with a tool that does not know of it.
    Fd held;
    if (old_index) {
        held = open_to_lock(index, LOCK_EX);
        lock(held, index, LOCK_EX);
    }
    sigset_t old = hold_signals();
    const std::string taken = put_in_place(index, data, old_index, data_waits, !exists(data));
    sigprocmask(SIG_SETMASK, &old, nullptr);
    // The waiting files are the convert's only result: they stay.
    if (!taken.empty())
        throw Error(taken + " was created while the interrupted convert into " + index_path + " " + data_path +
                    " was being completed, and is left as it is; move it away, then run " +
                    pair::completion_command(index_path, data_path) + " to complete it");
    return true;
}

// A new index waiting beside an index, with no new data file: the convert
// had put its data file in place and removed the old index, and an index
// has appeared since (see complete_earlier()).
void refuse_orphaned_new_index(const std::string &index_path, const std::string &data_path) {
    std::string index = resolve_links(index_path), data = resolve_links(data_path);
    if (exists(index) && exists(ready_name(index)) && !exists(ready_name(data)))
        throw Error(ready_name(index) + " is the index of an interrupted convert whose data file " + data +
                    " is in place, but " + index + " was created since; move one of the two indexes away first");
}

}  // namespace

bool complete_earlier(const std::string &index_path, const std::string &data_path, bool quiet) {
    if (complete_interrupted(index_path, data_path)) {
        if (!quiet)
            fprintf(stderr, "quorletfs-img: completed the interrupted convert into %s %s; nothing else done\n",
                    index_path.c_str(), data_path.c_str());
        return true;
    }
    refuse_orphaned_new_index(index_path, data_path);
    return false;
}

std::vector<Leftover> convert_leftovers(const std::string &index_path, const std::string &data_path) {
    std::string index = resolve_links(index_path), data = resolve_links(data_path);
    std::vector<std::string> names = {writing_name(index), writing_name(data)};
    if (!exists(ready_name(index))) names.push_back(ready_name(data));
    std::vector<Leftover> leftovers;
    for (const std::string &name : names) {
        struct stat st;
        if (lstat(name.c_str(), &st) != 0) continue;
        leftovers.push_back({name, st.st_size, static_cast<off_t>(st.st_blocks) * 512});
    }
    return leftovers;
}

// -- opening an output -----------------------------------------------------------

Output::~Output() {
    if (slot < 0 || writing_names[static_cast<size_t>(slot)][0] == '\0') return;
    unlink(writing_name(path).c_str());
    forget_writing_name(slot);
}

void remove_on_signal() {
    struct sigaction action = {};
    action.sa_handler = remove_and_die;
    sigemptyset(&action.sa_mask);
    for (int signum : STOP_SIGNALS) sigaction(signum, &action, nullptr);
}

void open_output(Output &out, const std::string &path, int slot, bool force, bool held_by_us) {
    out.path = resolve_links(path);
    std::string writing = writing_name(out.path);
    if (writing.size() >= PATH_MAX) throw Error(path + ": name too long");
    refuse_waiting_convert(out.path);
    struct stat old_st = {};
    if (lstat(out.path.c_str(), &old_st) == 0) {
        if (!force) throw Error(path + " exists; use --force to replace it");
        out.old = open_to_lock(out.path, LOCK_EX);
        // A running quorletfs must not lose its files under it.
        if (!held_by_us) lock(out.old, out.path, LOCK_EX);
        out.replaces = true;
    } else if (errno != ENOENT) {
        throw Error(describe(out.path, errno));
    }
    remove_leftover(writing);
    remove_leftover(ready_name(out.path));

    // Registered before it exists, so that a signal at any moment removes it.
    {
        sigset_t old = hold_signals();
        memcpy(writing_names[static_cast<size_t>(slot)].data(), writing.c_str(), writing.size() + 1);
        out.slot = slot;
        sigprocmask(SIG_SETMASK, &old, nullptr);
    }
    out.fd = Fd(::open(writing.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (out.fd.get() < 0) {
        int err = errno;
        forget_writing_name(slot);
        out.slot = -1;
        throw Error(path + ": cannot create " + writing + ": " + strerror(err));
    }
    lock(out.fd, writing, LOCK_EX);
    if (out.replaces) {
        // The owner first: chown clears the set-id bits that chmod restores.
        // Only root may give a file away; anyone else keeps it as theirs.
        if (fchown(out.fd.get(), old_st.st_uid, old_st.st_gid) != 0 && errno != EPERM)
            throw Error(describe(writing, errno));
        if (fchmod(out.fd.get(), old_st.st_mode & 07777) != 0) throw Error(describe(writing, errno));
    }
}

// -- copying ---------------------------------------------------------------------

namespace {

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

}  // namespace

void copy_to_volume(Reader &reader, Output &index, Output &data, Progress &progress,
                    const std::function<void(uint64_t block)> &added) {
    VolumeWriter writer(index, data);
    const uint64_t end = reader.source().blocks();
    std::vector<char> bytes(TRANSFER_BLOCKS * store::BLOCK_SIZE), stored;
    for (uint64_t first = 0; (first = reader.next_stored(first, end)) < end;) {
        progress.update(first);
        const auto count = static_cast<size_t>(std::min<uint64_t>(TRANSFER_BLOCKS, end - first));
        reader.read(first, count, bytes.data(), stored);
        for (size_t i = 0; i < count; i++) {
            const char *block = &bytes[i * store::BLOCK_SIZE];
            if (all_zero(block, store::BLOCK_SIZE)) continue;
            writer.add(first + i, block);
            if (added) added(first + i);
        }
        first += count;
    }
    writer.finish();
    progress.update(end);
}

uint64_t copy_to_raw(Reader &reader, Output &image, Progress &progress) {
    constexpr uint64_t VOLUME_BLOCKS = store::VOLUME_SIZE / store::BLOCK_SIZE;
    uint64_t dropped = 0;
    const uint64_t end = reader.source().blocks();
    std::vector<char> bytes(TRANSFER_BLOCKS * store::BLOCK_SIZE), stored;
    auto zeros = [&bytes](size_t i) { return all_zero(&bytes[i * store::BLOCK_SIZE], store::BLOCK_SIZE); };
    for (uint64_t first = 0; (first = reader.next_stored(first, end)) < end;) {
        progress.update(first);
        const auto count = static_cast<size_t>(std::min<uint64_t>(TRANSFER_BLOCKS, end - first));
        reader.read(first, count, bytes.data(), stored);
        // Neighbouring blocks that are not all zeros go in one write; the
        // rest stay holes.
        for (size_t i = 0; i < count;) {
            uint64_t block = first + i;
            if (zeros(i)) {
                i++;
                continue;
            }
            if (block >= VOLUME_BLOCKS) {
                dropped++;
                i++;
                continue;
            }
            size_t run = 1;
            while (i + run < count && block + run < VOLUME_BLOCKS && !zeros(i + run)) run++;
            write_at(image.fd.get(), writing_name(image.path), &bytes[i * store::BLOCK_SIZE], run * store::BLOCK_SIZE,
                     static_cast<off_t>(block) * store::BLOCK_SIZE);
            i += run;
        }
        first += count;
    }
    // The raw image is the served file: 1 GiB, and nothing beyond.
    if (ftruncate(image.fd.get(), store::VOLUME_SIZE) != 0) throw Error(describe(writing_name(image.path), errno));
    progress.update(end);
    return dropped;
}

// -- putting outputs in place -----------------------------------------------------

namespace {

// Refuses the install of a new volume whose index or data file (taken) was
// created while the convert ran. The new files are removed where the
// destination's own are still as they were (or as they appeared); once the
// new data file has replaced an old one, the new index is all that maps it,
// and it waits.
[[noreturn]] void refuse_taken(const Output &index, const Output &data, const std::string &taken) {
    const std::string said = taken + " was created while the convert ran; it is left as it is";
    if (taken == index.path && data.replaces)
        throw Error(said + ", and the new data file " + data.path + " is in place beside it, its index waiting as " +
                    ready_name(index.path) + ": move one of the two indexes away, then run " +
                    pair::completion_command(index.path, data.path) + " to complete the convert");
    std::vector<std::string> removed = {ready_name(index.path)};
    struct stat ours, there;
    if (taken == data.path) {
        removed.push_back(ready_name(data.path));
    } else if (fstat(data.fd.get(), &ours) == 0 && stat(data.path.c_str(), &there) == 0 &&
               ours.st_ino == there.st_ino && ours.st_dev == there.st_dev) {
        // Still locked by us, so no server has taken it beside the new index.
        removed.push_back(data.path);
    }
    for (const std::string &path : removed)
        if (unlink(path.c_str()) != 0 && errno != ENOENT) throw Error(said + "; " + describe(path, errno));
    sync_directory(index.path);
    sync_directory(data.path);
    throw Error(said + (index.replaces ? " (the old index " + index.path + " was removed before it appeared)" : "") +
                ", and the new volume was removed: nothing was put in place");
}

}  // namespace

void install_raw(Output &image) {
    sync_file(image);
    hold_signals();
    const std::string writing = writing_name(image.path);
    if (image.replaces) {
        rename_file(writing, image.path);
    } else if (!rename_to_new(writing, image.path)) {
        unlink(writing.c_str());
        forget_writing_name(image.slot);
        throw Error(image.path +
                    " was created while the convert ran; it is left as it is, and the new image was removed");
    }
    forget_writing_name(image.slot);
}

void install_volume(Output &index, Output &data) {
    sync_file(data);
    sync_file(index);
    hold_signals();
    // Each step is on disk before the next begins: the directory sync after
    // every rename orders them also across two directories.
    rename_file(writing_name(data.path), ready_name(data.path));
    forget_writing_name(data.slot);
    rename_file(writing_name(index.path), ready_name(index.path));
    forget_writing_name(index.slot);
    // From here on the new pair is whole and the old index goes; a crash
    // leaves an interrupted convert: the new pair beside the old one, or the
    // data file alone under its name.
    std::string taken;
    try {
        taken = put_in_place(index.path, data.path, index.replaces, true, !data.replaces);
    } catch (const Error &error) {
        throw Error(std::string(error.what()) + "; the convert is interrupted: run " +
                    pair::completion_command(index.path, data.path) + " to complete it");
    }
    if (!taken.empty()) refuse_taken(index, data, taken);
}

}  // namespace img
