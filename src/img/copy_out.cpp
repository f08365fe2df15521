// quorletfs-img copy-out: files and trees of a volume's filesystems into a
// directory, with nothing mounted. Every file is made relative to a
// descriptor of its directory, and every directory is opened with
// O_NOFOLLOW, so that neither a name nor a link in the volume, nor one
// already in the destination, can lead a write out of it. Sections:
// arguments; the plan; making files; the command.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "img/commands.h"
#include "img/file.h"
#include "img/files.h"
#include "img/progress.h"

namespace img {

namespace {

// The promises in this text are kept further down: permitted() holds the set-ID rule, copy_bytes()
// makes the holes, replace() sets the limits of --force and make_link() refuses absolute targets.
// A change to one of them needs a change here too.
constexpr const char *HELP =
    "usage: quorletfs-img copy-out [-p|-q] [--force] [--absolute-links] [-f FORMAT] [-U]\n"
    "                              INDEX DATA [REGION:]PATH... DESTDIR\n"
    "Copies each file or tree named into DESTDIR, an existing directory, read from\n"
    "its filesystem's own metadata (ext2/3/4, vfat, XFS, btrfs) with nothing\n"
    "mounted, as any user who can read the volume: REGION:/ copies a filesystem's\n"
    "whole tree.\n"
    "REGION is as quorletfs-img ls lists it (\"1\", \"vg0/root\"); a disk that is one\n"
    "filesystem takes /PATH alone; -f raw reads the raw image IMAGE in place of\n"
    "INDEX DATA.\n"
    "Kept: the bytes (runs of zeros become holes), the mode bits (set-user-ID and\n"
    "set-group-ID only when run as root, who also keeps the owner and group), the\n"
    "modification times, symbolic links (made as links, never followed) and hard\n"
    "links between files copied by one command. Devices, fifos and sockets are\n"
    "skipped and named; so are names that cannot be names of files, and symbolic\n"
    "links whose target is absolute unless --absolute-links. Everything is made\n"
    "inside DESTDIR: an existing directory there is merged into, an existing file\n"
    "is refused unless --force, which replaces it (never a directory, nor a\n"
    "backing file being read).\n"
    "-p shows a progress bar (by default only on a terminal), -q hides it. A volume\n"
    "that a running server holds is refused; -U reads it without the lock.\n"
    "Exit status: 0, or 1 when anything was refused or could not be made.\n";

// What the command line asked for. copy_out() keeps it alive for the whole run, because Maker
// holds a reference to it and not a copy.
struct Arguments {
    bool progress = false, quiet = false, force = false, absolute_links = false;
    VolumeArguments volume;
    // The volume's backing files, as volume_paths() gives them. Besides being opened, they are
    // recorded by device and inode so that --force cannot replace them.
    std::vector<std::string> paths;
    // The operands between the volume and DESTDIR, in the order given. Several may name the same
    // region.
    std::vector<FilePath> files;
    std::string destination;
};

// Returns nothing when --help was answered. The checks on the operands come after the option loop,
// since what the operands mean depends on the volume options gathered in it.
std::optional<Arguments> parse_arguments(int argc, char *argv[]) {
    OptionParser parser(argc, argv, "f:hpqU",
                        {{"force", no_argument, 'F'},
                         {"absolute-links", no_argument, 'A'},
                         {"quiet", no_argument, 'q'},
                         {"force-share", no_argument, 'U'},
                         {"help", no_argument, 'h'}});
    Arguments args;
    for (int c; (c = parser.next()) != -1;) {
        if (c == 'h') {
            fputs(HELP, stdout);
            return std::nullopt;
        } else if (c == 'p') {
            args.progress = true;
        } else if (c == 'q') {
            args.quiet = true;
        } else if (c == 'F') {
            args.force = true;
        } else if (c == 'A') {
            // Options not handled by this chain go to volume_option(), which fills args.volume;
            // one that it does not take either ends in the error below.
            args.absolute_links = true;
        } else if (!volume_option(c, parser.value(), args.volume, "copy-out")) {
            throw Error("copy-out: " + parser.unknown() + " (see --help)");
        }
    }
    if (args.progress && args.quiet) throw Error(std::string("copy-out: ") + PROGRESS_AND_QUIET + " (see --help)");
    std::vector<std::string> operands = parser.operands();
    args.paths = volume_paths(args.volume, operands, "copy-out");
    // The volume's own operands are no longer counted here, so two is the least: one path to copy
    // and DESTDIR. The last operand is always the destination, even if it looks like REGION:PATH.
    if (operands.size() < 2) throw Error("copy-out: expects REGION:PATH... DESTDIR after the volume (see --help)");
    args.destination = operands.back();
    operands.pop_back();
    for (const std::string &operand : operands) args.files.push_back(parse_file_path(operand));
    return args;
}

// -- the plan -------------------------------------------------------------------------

// The entries to make in one directory of the destination, named by its
// path below DESTDIR ("" for DESTDIR itself, "etc/ssh").
struct Group {
    // Groups are made in list order, and a group's directory must exist by the time its turn
    // comes, so the group that holds a directory as an entry has to stand before the group that
    // fills it.
    std::string directory;
    std::vector<FoundFile> entries;
};

// Joins two parts of a path below DESTDIR without a stray slash when either is empty: "etc" and
// "ssh" give "etc/ssh", "" and "etc" give "etc", "etc" and "" give "etc". The result must not
// begin with a slash, since openat() and linkat() would then ignore the directory descriptor they
// are given.
std::string below(const std::string &directory, const std::string &name) {
    if (directory.empty() || name.empty()) return directory + name;
    return directory + "/" + name;
}

// What one operand makes: itself in DESTDIR (a filesystem's root: its
// entries), and every directory below it.
std::vector<Group> plan(const fs::FileTree &tree, const FoundFile &start, const std::string &prefix, bool &failed) {
    std::vector<Group> groups;
    // Anything but a directory is a single entry of DESTDIR, under its own last name and not under
    // its whole path in the volume.
    if (!S_ISDIR(start.stat.mode)) {
        groups.push_back({"", {start}});
        return groups;
    }
    // Where the start's own directory lies below DESTDIR.
    const std::string base = start.name;
    // This group makes the start's own directory before the walk's groups fill it. A filesystem's
    // root has an empty name, so nothing is made for it and its entries land directly in DESTDIR.
    if (!base.empty()) groups.push_back({"", {start}});
    WalkVisitor visitor;
    // Turns a path in the volume into one below DESTDIR. With the start "/etc" and the directory
    // "/etc/ssh", cutting 4 characters leaves "/ssh", the slash goes, and below("etc", "ssh")
    // gives "etc/ssh". For the start itself the remainder is empty and the group is "etc".
    visitor.listing = [&](const FoundFile &directory, const std::vector<FoundFile> &entries) {
        std::string relative = directory.path.substr(start.path.size());
        if (!relative.empty() && relative[0] == '/') relative.erase(0, 1);
        groups.push_back({below(base, relative), entries});
    };
    // A failure met in the walk is reported and remembered for the exit status, but what was
    // listed is still planned and copied.
    visitor.failure = [&](const std::string &what) {
        fprintf(stderr, "quorletfs-img: %s%s\n", prefix.c_str(), what.c_str());
        failed = true;
    };
    walk(tree, start, true, visitor);
    return groups;
}

// -- making files ----------------------------------------------------------------------

struct Maker {
    // Makes the planned groups below DESTDIR. copy_out() sets root once, and tree, prefix and
    // progress anew for each region, before the first make_group() of that region;
    // finish_directories() comes after the last one.
    explicit Maker(const Arguments &arguments) : args(arguments) {}

    const Arguments &args;
    // Borrowed from the open volume and used by copy_bytes(). It belongs to the region at hand, so
    // files of another region must not be read through it.
    const fs::FileTree *tree = nullptr;
    std::string prefix;  // "1:", the region of the operand at hand
    // Borrowed: copy_out() owns the descriptor and keeps it open until finish_directories() is
    // done.
    int root = -1;       // DESTDIR
    bool as_root = geteuid() == 0;
    // Set by fail(), which does not stop the run. copy_out() joins it with its own flag for
    // failures in planning, and either one gives exit status 1.
    bool failed = false;
    Progress *progress = nullptr;
    uint64_t copied = 0;
    std::map<fs::FileId, std::string> linked;  // a file of several links, and where its first copy went
    struct Finish {
        std::string path;
        fs::FileStat stat;
    };
    std::vector<Finish> directories;  // made or merged into, to be given their modes and times last
    // Paths below DESTDIR that the operand at hand could not make or skipped. was_not_made() uses
    // them to pass over whole subtrees, so one refused directory gives one message and not one for
    // each directory under it.
    std::vector<std::string> not_made;
    std::vector<struct stat> volume_files;  // the backing files read, never to be replaced

    void fail(const std::string &where, const std::string &why) {
        fprintf(stderr, "quorletfs-img: %s: %s\n", where.c_str(), why.c_str());
        failed = true;
    }
    std::string shown(const FoundFile &file) const { return prefix + shown_name(file.path); }
    // For messages and error texts only. The name goes through shown_name(), so the result must
    // not be used to open or make a file; that is done with a directory descriptor and the plain
    // name.
    std::string target_path(const std::string &relative) const {
        return args.destination + (relative.empty() ? "" : "/" + shown_name(relative));
    }

    // A directory below DESTDIR, opened one name at a time.
    Fd open_directory(const std::string &relative) const {
        // Starts from a duplicate, because each step replaces the descriptor held in "at" and root
        // must outlive that. An empty path returns the duplicate itself.
        Fd at(dup(root));
        size_t from = 0;
        while (at.get() >= 0 && from < relative.size()) {
            // For "etc/ssh" the first turn takes "etc" (0 to 3) and goes on from 4; the second
            // finds no slash, so the end is the length, 7, and takes "ssh". Then from is 8 and the
            // loop ends.
            const size_t slash = std::min(relative.find('/', from), relative.size());
            const std::string name = relative.substr(from, slash - from);
            // O_NOFOLLOW guards only the last name of a path, which is why each name is opened by
            // itself and not the whole path at once. A name that fails leaves a negative
            // descriptor, which ends the loop and is what callers test for.
            at = Fd(openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            from = slash + 1;
        }
        return at;
    }

    // True for a path that was not made and for all below it. The slash added to the prefix
    // matters: "etc" covers "etc/ssh" but not "etcetera".
    bool was_not_made(const std::string &relative) const {
        for (const std::string &gone : not_made)
            if (relative == gone || relative.rfind(gone + "/", 0) == 0) return true;
        return false;
    }

    // Makes way for a new name where --force allows: anything but a
    // directory is removed.
    bool replace(int dir, const std::string &name, const std::string &relative) {
        // Callers come here only after a call failed with EEXIST, so without --force there is
        // nothing left to look at. True means that the name is free and the caller may try once
        // more.
        if (!args.force) {
            fail(target_path(relative), "exists; not replaced (give --force to replace it)");
            return false;
        }
        struct stat st;
        // The name itself is examined, not what a link leads to: a symbolic link to a directory is
        // a link here and may be removed. ENOENT means that the name went away since the caller
        // met it, which is just as good.
        if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return true;
            fail(target_path(relative), std::string("cannot be read: ") + strerror(errno));
            return false;
        }
        // Removing a directory could take a whole tree with it, so --force never goes that far.
        if (S_ISDIR(st.st_mode)) {
            fail(target_path(relative), "is a directory; not replaced");
            return false;
        }
        // The name in the way may be the volume's own.
        for (const struct stat &own : volume_files)
            if (own.st_dev == st.st_dev && own.st_ino == st.st_ino) {
                fail(target_path(relative), "is a file of the volume being read; not replaced");
                return false;
            }
        // unlinkat() without AT_REMOVEDIR does not remove directories, so the rule above holds
        // even if the name changed after it was examined.
        if (unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
            fail(target_path(relative), std::string("cannot be removed: ") + strerror(errno));
            return false;
        }
        return true;
    }

    // Makes one directory's entries through a single descriptor. The directory itself was made by
    // an earlier group, or is DESTDIR. If it cannot be opened, its path joins not_made, so the
    // groups below it are passed over too.
    void make_group(const Group &group) {
        if (was_not_made(group.directory)) return;
        const Fd dir = open_directory(group.directory);
        if (dir.get() < 0) {
            fail(target_path(group.directory), std::string("cannot be opened: ") + strerror(errno));
            not_made.push_back(group.directory);
            return;
        }
        for (const FoundFile &file : group.entries) {
            const std::string relative = below(group.directory, file.name);
            // A false result covers skipped devices and links as well as failures. For a directory
            // it is what keeps its own group from being tried later.
            if (!make(dir.get(), file, relative)) not_made.push_back(relative);
        }
    }

    // Chooses by the file type in the mode. Types other than the three below are named on standard
    // error and skipped, without counting as a failure for the exit status.
    bool make(int dir, const FoundFile &file, const std::string &relative) {
        const uint32_t mode = file.stat.mode;
        if (S_ISDIR(mode)) return make_directory(dir, file, relative);
        if (S_ISREG(mode)) return make_file(dir, file, relative);
        if (S_ISLNK(mode)) return make_link(dir, file, relative);
        fprintf(stderr, "quorletfs-img: skipped %s: %s\n", shown(file).c_str(), type_phrase(mode));
        return false;
    }

    bool make_directory(int dir, const FoundFile &file, const std::string &relative) {
        for (int attempt = 0; attempt < 2; attempt++) {
            // Made with 0700 whatever the volume says, so that the user can fill it: a directory
            // of mode 0555 would refuse its own entries to anyone but root. finish_directories()
            // gives the real mode.
            if (mkdirat(dir, file.name.c_str(), 0700) == 0) break;
            if (errno != EEXIST) {
                fail(target_path(relative), std::string("cannot be made: ") + strerror(errno));
                return false;
            }
            // An existing directory is merged into; anything else there is
            // a file in the way.
            const Fd existing(openat(dir, file.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            // Only a real directory opens here. A symbolic link to one does not, because of
            // O_NOFOLLOW, and so counts as a file in the way that --force may replace.
            if (existing.get() >= 0) break;
            if (attempt == 1 || !replace(dir, file.name, relative)) return false;
        }
        directories.push_back({relative, file.stat});
        return true;
    }

    // Creates the file, copies the bytes, then sets owner, mode and times on the open descriptor.
    // If the copy fails, the partial file is removed. If only an attribute cannot be set, the file
    // stays and counts as made, but the exit status is 1.
    bool make_file(int dir, const FoundFile &file, const std::string &relative) {
        // A file with several links is copied at the first of its names met; later names become
        // links to that copy. A single-link file skips the lookup, and the map stays small.
        if (file.stat.links > 1) {
            const auto first = linked.find(file.id);
            if (first != linked.end()) return make_hard_link(dir, file, relative, first->second);
        }
        Fd out;
        for (int attempt = 0; attempt < 2 && out.get() < 0; attempt++) {
            // O_EXCL makes sure that the file is new, so nothing existing is truncated or written
            // through a link, and the holes left by copy_bytes() read as zeros. Mode 0600 keeps
            // others out until the contents are complete.
            out = Fd(openat(dir, file.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (out.get() >= 0) break;
            if (errno != EEXIST) {
                fail(target_path(relative), std::string("cannot be made: ") + strerror(errno));
                return false;
            }
            if (attempt == 1 || !replace(dir, file.name, relative)) return false;
        }
        try {
            copy_bytes(file, out.get(), relative);
        } catch (const fs::Refused &refusal) {
            fail(shown(file), refusal.what());
            unlinkat(dir, file.name.c_str(), 0);
            return false;
        } catch (const Error &error) {
            fail(shown(file), error.what());
            unlinkat(dir, file.name.c_str(), 0);
            return false;
        }
        // The modification time serves as the access time too. The times are set last, since
        // writing the bytes changes them.
        const timespec times[2] = {{file.stat.mtime, file.stat.mtime_nsec}, {file.stat.mtime, file.stat.mtime_nsec}};
        // chown clears the set-id bits, so it comes before chmod.
        if (as_root && fchown(out.get(), file.stat.uid, file.stat.gid) != 0)
            fail(target_path(relative), std::string("cannot take its owner: ") + strerror(errno));
        if (fchmod(out.get(), permitted(file.stat.mode)) != 0)
            fail(target_path(relative), std::string("cannot take its mode: ") + strerror(errno));
        if (futimens(out.get(), times) != 0)
            fail(target_path(relative), std::string("cannot take its times: ") + strerror(errno));
        // Recorded only once the copy is complete, so a later name is never linked to a partial
        // file that was removed.
        if (file.stat.links > 1) linked[file.id] = relative;
        return true;
    }

    // The file's bytes, a run of zeros left as a hole.
    void copy_bytes(const FoundFile &file, int fd, const std::string &relative) {
        constexpr size_t BLOCK = 4096;
        off_t at = 0;
        // The bytes arrive in pieces, and "at" is the file offset where the current piece begins.
        // The pieces must come in order and without gaps for that sum to hold.
        tree->read(file.id, [&](const char *bytes, size_t count) {
            size_t from = 0;
            while (from < count) {
                // Neighbouring blocks of the same kind are joined into one run. In a piece of
                // 10000 bytes whose first 4096 are zeros and the rest not, the first run is
                // skipped and the second, 4096 + 1808 = 5904 bytes, goes out in one write at
                // offset at + 4096.
                size_t run = std::min(BLOCK, count - from);
                const bool zeros = all_zero(bytes + from, run);
                while (from + run < count) {
                    const size_t next = std::min(BLOCK, count - from - run);
                    if (all_zero(bytes + from + run, next) != zeros) break;
                    run += next;
                }
                if (!zeros) write_at(fd, target_path(relative), bytes + from, run, at + static_cast<off_t>(from));
                from += run;
            }
            at += static_cast<off_t>(count);
            copied += count;
            progress->update(copied);
        });
        // Skipped zeros at the end leave the file too short, so its size is set here. A file of
        // zeros alone gets its whole length from this call.
        if (ftruncate(fd, at) != 0) throw Error(describe(target_path(relative), errno));
    }

    // "first" is a path below DESTDIR and is looked up from root, while the new name is looked up
    // in dir. Owner, mode and times are not set again, because both names share one inode.
    bool make_hard_link(int dir, const FoundFile &file, const std::string &relative, const std::string &first) {
        for (int attempt = 0; attempt < 2; attempt++) {
            if (linkat(root, first.c_str(), dir, file.name.c_str(), 0) == 0) return true;
            if (errno != EEXIST) {
                fail(target_path(relative),
                     "cannot be linked to " + target_path(first) + ": " + std::string(strerror(errno)));
                return false;
            }
            if (attempt == 1 || !replace(dir, file.name, relative)) return false;
        }
        return false;
    }

    bool make_link(int dir, const FoundFile &file, const std::string &relative) {
        const std::string &target = file.target;
        // symlinkat() takes a C string, so a target holding NUL would be cut short there and the
        // link would lead elsewhere than in the volume.
        if (target.empty() || target.find('\0') != std::string::npos) {
            fail(shown(file), "refused: a symbolic link whose target is empty or holds NUL");
            return false;
        }
        if (target[0] == '/' && !args.absolute_links) {
            fail(shown(file), "skipped: a symbolic link to an absolute path, " + shown_name(target) +
                                  " (give --absolute-links to make it)");
            return false;
        }
        for (int attempt = 0; attempt < 2; attempt++) {
            if (symlinkat(target.c_str(), dir, file.name.c_str()) == 0) break;
            if (errno != EEXIST) {
                fail(target_path(relative), std::string("cannot be made: ") + strerror(errno));
                return false;
            }
            if (attempt == 1 || !replace(dir, file.name, relative)) return false;
        }
        // Owner and times are set on the link itself: without AT_SYMLINK_NOFOLLOW both calls would
        // change the file it leads to. The mode is not set, as Linux does not use the mode of a
        // link.
        const timespec times[2] = {{file.stat.mtime, file.stat.mtime_nsec}, {file.stat.mtime, file.stat.mtime_nsec}};
        if (as_root && fchownat(dir, file.name.c_str(), file.stat.uid, file.stat.gid, AT_SYMLINK_NOFOLLOW) != 0)
            fail(target_path(relative), std::string("cannot take its owner: ") + strerror(errno));
        if (utimensat(dir, file.name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
            fail(target_path(relative), std::string("cannot take its times: ") + strerror(errno));
        return true;
    }

    // Drops the file type and, for ordinary users, the set-ID bits, whose meaning depends on an
    // owner and group that are not kept. 0104755 becomes 04755 for root and 0755 for others; the
    // sticky bit stays for both.
    mode_t permitted(uint32_t mode) const { return static_cast<mode_t>(mode & (as_root ? 07777u : 01777u)); }

    // Directories last, the deepest first, once nothing more is made in them.
    void finish_directories() {
        // A parent is recorded before its children, so the reverse order reaches "etc/ssh" before
        // "etc". The other way round, a mode without search permission on "etc" would bar an
        // ordinary user from opening "etc/ssh". If two operands merged into one directory, the
        // earlier one's attributes are applied last and stay.
        for (auto it = directories.rbegin(); it != directories.rend(); ++it) {
            const Fd fd = open_directory(it->path);
            if (fd.get() < 0) {
                fail(target_path(it->path), std::string("cannot be opened: ") + strerror(errno));
                continue;
            }
            const timespec times[2] = {{it->stat.mtime, it->stat.mtime_nsec}, {it->stat.mtime, it->stat.mtime_nsec}};
            if (as_root && fchown(fd.get(), it->stat.uid, it->stat.gid) != 0)
                fail(target_path(it->path), std::string("cannot take its owner: ") + strerror(errno));
            if (fchmod(fd.get(), permitted(it->stat.mode)) != 0)
                fail(target_path(it->path), std::string("cannot take its mode: ") + strerror(errno));
            if (futimens(fd.get(), times) != 0)
                fail(target_path(it->path), std::string("cannot take its times: ") + strerror(errno));
        }
    }
};

// The expected total for the progress bar. Every name counts in full, so a 1 MB file with two
// names in the plan adds 2 MB although its bytes are copied once.
uint64_t regular_bytes(const std::vector<Group> &groups) {
    uint64_t total = 0;
    for (const Group &group : groups)
        for (const FoundFile &file : group.entries)
            if (S_ISREG(file.stat.mode)) total += file.stat.size;
    return total;
}

}  // namespace

// -- the command ---------------------------------------------------------------------

int copy_out(int argc, char *argv[]) {
    std::optional<Arguments> parsed = parse_arguments(argc, argv);
    if (!parsed) return 0;
    const Arguments &args = *parsed;
    // Opened before the volume, so a wrong DESTDIR is reported first. DESTDIR may itself be a
    // symbolic link, as the user chose it; O_NOFOLLOW applies to the names below it.
    const Fd root(open(args.destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) throw Error(describe(args.destination, errno) + " (DESTDIR must be an existing directory)");
    VolumeFiles volume(args.volume, args.paths);
    Maker maker(args);
    maker.root = root.get();
    // Device and inode identify the backing files whatever path leads to them, so replace()
    // recognizes them under another name or through a hard link.
    for (const std::string &path : args.paths) {
        struct stat st;
        if (stat(path.c_str(), &st) == 0) maker.volume_files.push_back(st);
    }
    bool failed = false;
    // A region's operands are read whole before anything is made, so that
    // the progress bar knows its total; its tree stays open meanwhile,
    // since only one is open at a time.
    std::vector<std::string> regions;
    // The distinct regions, in the order first named. For 1:/a 2:/b 1:/c the regions are 1 and 2,
    // and /a and /c are copied together before /b.
    for (const FilePath &path : args.files)
        if (std::find(regions.begin(), regions.end(), path.region) == regions.end()) regions.push_back(path.region);
    for (const std::string &region : regions) {
        std::vector<std::vector<Group>> plans;
        uint64_t total = 0;
        const std::string prefix = region.empty() ? "" : region + ":";
        for (const FilePath &path : args.files) {
            if (path.region != region) continue;
            // One operand that cannot be found leaves the others to copy.
            try {
                // If find() or plan() throws, nothing has been added to plans, so the sum below
                // always reads the plan of the operand at hand.
                const FoundFile start = volume.find(path);
                plans.push_back(plan(volume.tree(path), start, prefix, failed));
            } catch (const Error &error) {
                fprintf(stderr, "quorletfs-img: %s\n", error.what());
                failed = true;
                continue;
            }
            total += regular_bytes(plans.back());
        }
        // Every operand of this region failed and was reported already, so no progress bar is
        // started.
        if (plans.empty()) continue;
        Progress progress(region.empty() ? "copying" : "copying " + region, total,
                          progress_shown(args.progress, args.quiet));
        // Points to a local of this turn of the loop, so it must be set again for each region
        // before anything is copied. finish_directories() runs after the loop and does not use it.
        maker.progress = &progress;
        maker.tree = &volume.tree({region, {}});
        maker.prefix = prefix;
        // Another region's files have numbers of their own.
        maker.linked.clear();
        for (const std::vector<Group> &groups : plans) {
            // The paths are relative to DESTDIR, and another operand may bring the same name: one
            // refused for the last operand must not hide this one's tree.
            maker.not_made.clear();
            for (const Group &group : groups) maker.make_group(group);
        }
        // Files that were refused and names that became hard links were counted in the total but
        // moved no bytes, so the bar is brought to its end here.
        progress.update(total);
    }
    // Once, after all regions: a later operand may still add entries to a directory made earlier,
    // which would change its modification time again.
    maker.finish_directories();
    return failed || maker.failed ? 1 : 0;
}

}  // namespace img
