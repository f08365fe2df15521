// Sections: names; signals; opening an output; putting outputs in place.
#include "img_install.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>

#include "pair.h"

namespace img {

std::string writing_name(const std::string &path) { return path + ".convert-tmp"; }
std::string ready_name(const std::string &path) { return path + pair::READY_SUFFIX; }

namespace {

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string resolve_links(const std::string &path) {
    int err;
    std::string at = pair::resolve_links(path, &err);
    if (err != 0) throw Error(describe(at, -err));
    return at;
}

bool convert_waits(const std::string &index_path) { return exists(ready_name(resolve_links(index_path))); }

std::string shell_quote(const std::string &text) {
    // The same words as the server's message for a waiting convert.
    auto plain = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               (c != '\0' && strchr("%+,-./:=@_", c) != nullptr);
    };
    if (!text.empty() && std::all_of(text.begin(), text.end(), plain)) return text;
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string completion_command(const std::string &index_path, const std::string &data_path) {
    const std::string pair = shell_quote(index_path) + " " + shell_quote(data_path);
    return "quorletfs-img convert -O quorlet " + pair + " " + pair;
}

namespace {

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
// the new data file, then the data file moves and the index last.
void put_in_place(const std::string &index, const std::string &data, bool old_index, bool data_waits) {
    if (old_index) {
        if (unlink(index.c_str()) != 0 && errno != ENOENT) throw Error(describe(index, errno));
        sync_directory(index);
    }
    if (data_waits) rename_file(ready_name(data), data);
    rename_file(ready_name(index), index);
}

}  // namespace

bool complete_interrupted(const std::string &index_path, const std::string &data_path) {
    std::string index = resolve_links(index_path), data = resolve_links(data_path);
    const bool old_index = exists(index), data_waits = exists(ready_name(data));
    // A new index beside the old one alone is not this: see
    // refuse_orphaned_new_index().
    if (!exists(ready_name(index)) || (old_index && !data_waits)) return false;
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
    put_in_place(index, data, old_index, data_waits);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return true;
}

void refuse_orphaned_new_index(const std::string &index_path, const std::string &data_path) {
    std::string index = resolve_links(index_path), data = resolve_links(data_path);
    if (exists(index) && exists(ready_name(index)) && !exists(ready_name(data)))
        throw Error(ready_name(index) + " is the index of an interrupted convert whose data file " + data +
                    " is in place, but " + index + " was created since; move one of the two indexes away first");
}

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

void install_raw(Output &image) {
    sync_file(image);
    hold_signals();
    rename_file(writing_name(image.path), image.path);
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
    try {
        put_in_place(index.path, data.path, index.replaces, true);
    } catch (const Error &error) {
        throw Error(std::string(error.what()) + "; the convert is interrupted: run " +
                    completion_command(index.path, data.path) + " to complete it");
    }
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

}  // namespace img
