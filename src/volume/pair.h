// What makes two files one volume: both present (or both new), no convert
// waiting to be installed beside the index, one process's lock, a data file
// whose slot 0 is empty and an index that is an index. The server's start and
// quorletfs-img decide it here, so that neither takes a pair that the other
// refuses.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace pair {

// Why a pair cannot be used: the file concerned and the cause, printed as
// "PATH: CAUSE".
struct Refusal {
    std::string path;
    std::string cause;
    bool convert_waits = false;  // path is a convert's new index waiting to be installed
    std::string text() const { return path + ": " + cause; }
};

// The cause given for a data file whose slot 0 holds bytes and for an index
// that is not one.
inline constexpr const char *FOREIGN = "not this store's file, or the two swapped";
inline constexpr const char *HELD = "held by another quorletfs server";

// The name that path finally leads to through symbolic links (it need not
// exist), or -errno in *err (ELOOP, or a link that cannot be read).
std::string resolve_links(const std::string &path, int *err);

// A convert leaves each new file beside the one it replaces, under that
// name with this suffix, until it is installed.
inline constexpr const char *READY_SUFFIX = ".convert-new";

// Where a convert leaves the new index of a volume until it is installed:
// beside the index that index_path leads to.
std::string ready_name(const std::string &index_path);

// True when a convert's completed new index waits beside the index, whether
// the old index is gone or still there: an interrupted convert, which
// neither the server nor a repair touches until it is completed.
bool convert_waits(const std::string &index_path);

// text as one word of a POSIX shell: as it is when it needs no quoting, else
// in single quotes.
std::string shell_quote(const std::string &text);

// The one command that completes an interrupted convert into the pair, with
// the paths quoted for the shell: "quorletfs-img convert -O quorlet INDEX
// DATA INDEX DATA". It moves the waiting files into place and does nothing
// else, with or without --force; the convert's own command line does the
// same.
std::string completion_command(const std::string &index_path, const std::string &data_path);

// Before anything else: the same file named twice (the same name, or two
// names of one file, through links too, existing or not), which no lock can
// tell from a second server and which would serve entries as data.
std::optional<Refusal> check_distinct(const std::string &index_path, const std::string &data_path);

// Before anything is opened or created. Refuses a convert's new index
// waiting beside the index (the old index is gone or about to go: serving
// either half would lose the other), and exactly one missing file beside a
// partner that holds bytes (a mistyped path, or a half moved away: creating
// the missing one would serve a blank disk). Both missing is a new volume;
// a missing file beside an empty one is what a crash during the first start
// leaves.
std::optional<Refusal> check_presence(const std::string &index_path, const std::string &data_path);

// Locks fd against other processes without waiting: flock, or, where the
// file system cannot flock (anything but EWOULDBLOCK), an OFD lock, which
// also ends with the last descriptor. Returns 0, -EWOULDBLOCK when another
// process holds it, or the negated errno of a file system that can lock
// neither way.
int lock(int fd, bool exclusive);

// The cause for a failed lock().
std::string lock_cause(int result);

// Who holds the lock on fd's file, from the lock lines that /proc shows for
// each process's open files (so only what this user may see of others).
struct LockHolder {
    pid_t pid = 0;              // 0: not found
    std::string program;        // its command name
    bool serving = false;       // it has a FUSE connection open
    bool mounted_here = false;  // one of them is mounted in this mount namespace
};
LockHolder lock_holder(int fd);

// The cause for a lock that holder holds: HELD, or what else holds it, with
// its PID where known and, for a server that is no longer mounted here,
// that another mount namespace may hold its volume.
std::string held_cause(const LockHolder &holder);

// Reads up to count bytes at position, continuing after short reads and
// EINTR. Returns the bytes read, fewer than count only at the end of the
// file, or a negated errno. The store's transfers use it too.
ssize_t read_fully(int fd, void *buf, size_t count, off_t position);

// 1 when the data file's slot 0 holds only zeros (the store never writes
// it), 0 when it holds bytes, or a negated errno.
int slot_zero_empty(int data_fd);

// The largest number of corrupt entries that an index may hold when it holds
// fewer valid ones: a bad sector or a stray write leaves a few; someone
// else's file, or the data file, gives many more.
inline constexpr uint64_t FOREIGN_CORRUPT = 16;

// True when an index with these counts of entries is not an index: more than
// FOREIGN_CORRUPT corrupt entries and more of them than valid ones, or corrupt
// entries and no valid one (a small foreign file holds few entries).
bool looks_foreign(uint64_t valid, uint64_t corrupt);

// What a scan of the index found, below OFFSET_LIMIT (the rest is never
// looked up).
struct IndexScan {
    off_t highest_slot = 0;  // the highest slot that a valid entry names, 0 if none
    uint64_t valid = 0;
    uint64_t corrupt = 0;
    uint64_t inside = 0;  // valid entries whose slot begins inside the data file
};

// Reads the index once, skipping its holes, beside a data file of
// data_length bytes. Returns 0 or a negated errno.
int scan_index(int index_fd, off_t length, IndexScan *scan, off_t data_length = 0);

// True when the index names slots and the data file holds none of them:
// every valid entry lies at or past its end. Crash residue leaves a few such
// entries beside many stored ones; all of them is a data file that is not
// the volume's (a mistyped path, often one just created empty), and serving
// it would serve a blank disk and store new blocks in the wrong file.
bool holds_no_block(uint64_t valid, uint64_t inside);

// The cause for that refusal, given with the data file's path.
std::string holds_no_block_cause(const std::string &index_path, const std::string &data_path, uint64_t valid,
                                 off_t data_length);

// The server's refusal of a data file that holds none of the index's blocks
// (holds_no_block), read from the files as they are. The store's start
// serves such a pair, counting its slots as it counts any crash residue, and
// the store's tests rely on it; the program asks this once the store has
// started, holding the pair's locks, and refuses, since a mistyped path is
// far likelier than a volume that lost every block. Creating nothing: the
// rule needs an index with entries, so both files were there already.
std::optional<Refusal> check_blocks(const std::string &index_path, const std::string &data_path);

// Opens /dev/null on whichever of descriptors 0, 1 and 2 is closed, so that
// no backing file gets one: the library's daemonising puts /dev/null over
// them, and a message meant for standard error would land in the file.
// Returns false when one is closed and /dev/null cannot be opened.
bool take_standard_descriptors();

}  // namespace pair
