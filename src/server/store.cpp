// The block store. Sections: state; transfers; start-up; the block index
// (lookup_block, allocate_slot); handles (open_handle, close_handle); byte
// ranges (read_range, write_range, flush, sync).
#include "server/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "server/failures.h"
#include "server/log.h"
#include "volume/pair.h"

namespace store {

namespace {

// -- state ---------------------------------------------------------------------

// Everything here is set by start() and testing_hooks::stop(), which run
// while no other thread is in the store; while serving, each piece is
// guarded as its note says.
//
// The locks, and their order. index_lock and a stripe are never held
// together: a transfer looks its entries up first and takes its stripes
// after. force_lock may be held while the failures' own lock is taken
// (failures.h), never the other way round. No lock of the store's is held
// across a send to the log, which may be slow; the log's own lock is taken
// for its bookkeeping only.

// Guards the index entries and the slot counter: lookups take it shared, so
// no entry is read half-written; allocation takes it exclusive, so one block
// never gets two slots and the counter needs no lock of its own.
std::shared_mutex index_lock;
int index_fd = -1;          // entries: read under index_lock shared, written under it exclusive
int data_fd = -1;           // block bytes: under the stripe locks of their slots
uint64_t slot_counter = 0;  // the slot most recently handed out: written under index_lock exclusive

// Entry writes so far (counted under index_lock exclusive), and their count
// when the index was last forced (set under force_lock): sync() skips an
// index that no entry write has touched since.
constexpr uint64_t NEVER_FORCED = std::numeric_limits<uint64_t>::max();
std::atomic<uint64_t> entry_writes = 0;
std::atomic<uint64_t> index_forced_at = NEVER_FORCED;

// The backing files' names made absolute at start, for the log; read-only
// while serving.
std::string index_name, data_name;

// Held by a sync from its first forcing until its outcome is recorded, so
// that a sync never passes between another's failed fdatasync, which the
// kernel reports to that caller alone, and its recording. Held for no send
// to the log. The kernel serialises the fsyncs of one file anyway.
std::mutex force_lock;

// Block bytes are guarded by reader/writer locks striped by slot: slot n
// under stripe n mod STRIPES, so neighbouring slots, which concurrent first
// writes take in turn, never share one. Each is held for one transfer, so a
// read never sees part of a concurrent write to the same block while
// transfers to other slots run in parallel. A transfer covers at most
// RUN_BLOCKS consecutive slots, each in a stripe of its own, taken in index
// order; none is held while index_lock is taken, nor across a return.
constexpr size_t STRIPES = 256;
static_assert(RUN_BLOCKS <= STRIPES, "a transfer never needs one stripe twice");

struct alignas(64) Stripe {
    std::shared_mutex lock;
};
std::array<Stripe, STRIPES> stripes;

// Holds the stripes of the slots under count bytes at position of the data
// file, shared for a read, exclusive for a write.
class SlotGuard {
   public:
    SlotGuard(off_t position, size_t count, bool exclusive) : exclusive_(exclusive) {
        const off_t first = position / BLOCK_SIZE, last = (position + static_cast<off_t>(count) - 1) / BLOCK_SIZE;
        start_ = static_cast<size_t>(first) % STRIPES;
        count_ = static_cast<size_t>(last - first + 1);
        // Those that wrap past the last stripe have the lowest indices.
        for (size_t i = STRIPES - start_; i < count_; i++) take(start_ + i - STRIPES);
        for (size_t i = 0; i < count_ && start_ + i < STRIPES; i++) take(start_ + i);
    }
    ~SlotGuard() {
        for (size_t i = 0; i < count_; i++) give((start_ + i) % STRIPES);
    }
    SlotGuard(const SlotGuard &) = delete;
    SlotGuard &operator=(const SlotGuard &) = delete;

   private:
    void take(size_t stripe) {
        if (exclusive_)
            stripes[stripe].lock.lock();
        else
            stripes[stripe].lock.lock_shared();
    }
    void give(size_t stripe) {
        if (exclusive_)
            stripes[stripe].lock.unlock();
        else
            stripes[stripe].lock.unlock_shared();
    }

    bool exclusive_;
    size_t start_, count_;
};

// -- transfers ---------------------------------------------------------------

// Writes count bytes at position, continuing after short writes and EINTR.
// Returns the bytes written; when that is fewer than count, *error is the
// negated errno of the failure.
size_t write_fully(int fd, const void *buf, size_t count, off_t position, int *error) {
    size_t done = 0;
    while (done < count) {
        ssize_t put =
            pwrite(fd, static_cast<const char *>(buf) + done, count - done, position + static_cast<off_t>(done));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            *error = put < 0 ? -errno : -EIO;
            break;
        }
        done += static_cast<size_t>(put);
    }
    return done;
}

// -- start-up ----------------------------------------------------------------

// Opens an existing path for reading and writing, never creating it.
// O_NONBLOCK keeps a FIFO from blocking until it is refused. Returns the
// descriptor or -errno: -ENOENT for nothing there to open.
int open_existing(const char *path) {
    int fd;
    while ((fd = ::open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == EINTR) {
    }
    return fd >= 0 ? fd : -errno;
}

// Why a missing backing file cannot be created where path names it, or an
// empty string; asked before anything is created, so that a refusal leaves
// no file behind. A dangling link would have the file made wherever it
// points, most likely a volume that was moved or not mounted yet.
std::string missing_cause(const char *path) {
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
        int err;
        return "a symbolic link to " + pair::resolve_links(path, &err) + ", which is missing (nothing was created)";
    }
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (faccessat(AT_FDCWD, parent.empty() ? "." : parent.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return std::string("cannot be created: ") + strerror(errno) + " (nothing was created)";
    return "";
}

// Why a file cannot be opened, in the words of prepare_backing where the
// open already tells.
std::string open_cause(int error) { return error == -EISDIR ? "not a regular file" : strerror(-error); }

// A new file's name lives in its directory: without this, a machine crash
// right after the first start could lose both files. A directory that cannot
// be opened, or whose file system cannot sync it (EINVAL), is left as it is.
int sync_directory_of(const char *path) {
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    int fd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    int result = ::fsync(fd) == 0 || errno == EINVAL ? 0 : -errno;
    close(fd);
    return result;
}

// fusermount -u returns before the server it unmounted has ended and let go
// of its locks, and systemd's restart and users' scripts start again at
// once: a holder that serves no mount in this mount namespace is given a
// few seconds to end. One still mounted here serves on, and this process
// would wait for itself, so those are refused at once. One that is still
// there after the wait is most likely kept serving by a copy of its mount in
// another mount namespace, which the cause then says.
constexpr auto LOCK_PATIENCE = std::chrono::seconds(5);
constexpr auto LOCK_POLL = std::chrono::milliseconds(50);

// Locks fd against a second server. Returns an empty string, or why not.
std::string lock_backing(int fd) {
    // A second process on the same files would hand out the same slots.
    int locked = pair::lock(fd, true);
    if (locked != -EWOULDBLOCK) return locked == 0 ? "" : pair::lock_cause(locked);
    pair::LockHolder holder = pair::lock_holder(fd);
    if (holder.mounted_here || holder.pid == getpid()) return pair::held_cause(holder);
    const auto deadline = std::chrono::steady_clock::now() + LOCK_PATIENCE;
    while (locked == -EWOULDBLOCK && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(LOCK_POLL);
        locked = pair::lock(fd, true);
    }
    if (locked != -EWOULDBLOCK) return locked == 0 ? "" : pair::lock_cause(locked);
    return pair::held_cause(pair::lock_holder(fd));
}

// A regular file, locked against a second server, and back to blocking
// transfers. Returns an empty string, or why the file cannot serve.
std::string prepare_backing(int fd, off_t *length) {
    struct stat st;
    if (fstat(fd, &st) != 0) return strerror(errno);
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    *length = st.st_size;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return strerror(errno);
    return lock_backing(fd);
}

// The reasons start() refuses, each naming its file.
int refuse(std::string *why, const std::string &path, const std::string &cause) {
    if (why != nullptr) *why = path + ": " + cause;
    return -1;
}

// Creates a missing backing file once every refusal is decided, and locks
// it. O_EXCL: a file that appeared since the first look (another server
// starting on the same pair) is never taken for a new one, nor emptied.
// Returns the descriptor, or -1 with *cause set.
int create_backing(const char *path, std::string *cause) {
    int fd;
    while ((fd = ::open(path, O_RDWR | O_CLOEXEC | O_CREAT | O_EXCL, 0666)) < 0 && errno == EINTR) {
    }
    if (fd < 0) {
        *cause = errno == EEXIST ? "appeared while this server started: another one starting on the same files?"
                                 : strerror(errno);
        return -1;
    }
    off_t length;
    *cause = prepare_backing(fd, &length);
    if (int synced = cause->empty() ? sync_directory_of(path) : 0; synced != 0)
        *cause = std::string("cannot sync its directory: ") + strerror(-synced);
    return fd;
}

}  // namespace

int start(const char *index_path, const char *data_path, std::string *why) {
    // Every refusal is decided before anything is created: a file that a
    // refused start left, from a mistyped path, would be taken for half of
    // a new volume by the next start.
    for (auto check : {pair::check_distinct, pair::check_presence}) {
        if (std::optional<pair::Refusal> refusal = check(index_path, data_path))
            return refuse(why, refusal->path, refusal->cause);
    }
    // Data file first; both are tried whatever the first one gave.
    data_fd = open_existing(data_path);
    index_fd = open_existing(index_path);
    for (auto [fd, path] : {std::pair{data_fd, data_path}, std::pair{index_fd, index_path}}) {
        std::string cause = fd == -ENOENT ? missing_cause(path) : fd < 0 ? open_cause(fd) : "";
        if (!cause.empty()) return refuse(why, path, cause);
    }
    off_t data_length = 0, index_length = 0;
    if (std::string cause = data_fd < 0 ? "" : prepare_backing(data_fd, &data_length); !cause.empty())
        return refuse(why, data_path, cause);
    if (std::string cause = index_fd < 0 ? "" : prepare_backing(index_fd, &index_length); !cause.empty())
        return refuse(why, index_path, cause);
    // The files this store writes hold nothing in slot 0 and only valid
    // entries, save a few after damage; anything else means someone else's
    // files, or the two swapped, and the first write would scatter entries
    // into data or grow the index to terabytes.
    int empty = data_fd < 0 ? 1 : pair::slot_zero_empty(data_fd);
    if (empty < 0) return refuse(why, data_path, strerror(-empty));
    if (empty == 0) return refuse(why, data_path, pair::FOREIGN);
    pair::IndexScan scan;
    if (int scanned = index_fd < 0 ? 0 : pair::scan_index(index_fd, index_length, &scan); scanned != 0)
        return refuse(why, index_path, strerror(-scanned));
    if (pair::looks_foreign(scan.valid, scan.corrupt)) return refuse(why, index_path, pair::FOREIGN);
    // Both missing is a new volume; one missing beside an empty partner is
    // what a crash during the first start leaves.
    for (auto [fd, path] : {std::pair{&data_fd, data_path}, std::pair{&index_fd, index_path}}) {
        std::string cause;
        if (*fd < 0) *fd = create_backing(path, &cause);
        if (!cause.empty()) return refuse(why, path, cause);
    }
    // After an abnormal end the index can name slots that never reached the
    // data file; they must not be handed out again.
    slot_counter = first_free_slot(data_length, scan.highest_slot) - 1;
    index_forced_at = NEVER_FORCED;
    index_name = logging::absolute_name(index_path);
    data_name = logging::absolute_name(data_path);
    failures::forget();
    return 0;
}

namespace testing_hooks {

void stop() {
    for (int *fd : {&data_fd, &index_fd}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    slot_counter = 0;
}

int index_descriptor() { return index_fd; }
int data_descriptor() { return data_fd; }
uint64_t block_count() {
    std::shared_lock guard(index_lock);
    return slot_counter;
}

}  // namespace testing_hooks

// -- the block index -----------------------------------------------------------

namespace {

// Decodes the entries of count blocks from offset's, as lookup_block returns
// them. Caller holds index_lock, shared or exclusive, so that no entry is
// read half-written.
ssize_t read_entries(off_t offset, off_t *entries, size_t count) {
    std::array<unsigned char, RUN_BLOCKS * ENTRY_SIZE> bytes;
    const size_t want = count * ENTRY_SIZE;
    ssize_t got = pair::read_fully(index_fd, bytes.data(), want, index_position(offset));
    if (got < 0) return got;
    // Entries past the end of the index read as 0; a partial last one keeps
    // the bytes present as its low-order bytes.
    for (size_t i = 0; i < want / ENTRY_SIZE; i++) {
        size_t at = i * ENTRY_SIZE;
        entries[i] = at < static_cast<size_t>(got)
                         ? decode_entry(&bytes[at], std::min(ENTRY_SIZE, static_cast<size_t>(got) - at))
                         : 0;
        if (entries[i] != 0 && !is_slot_entry(entries[i])) return i > 0 ? static_cast<ssize_t>(i) : -EIO;
    }
    return static_cast<ssize_t>(want / ENTRY_SIZE);
}

// A partial entry decodes as some other slot, so it must not stay: the
// index is cut back to the entries before it where the write grew the file,
// and zeroed where the entry lay inside it. Returns whether it is gone.
bool undo_partial_entry(off_t position, size_t written) {
    struct stat st;
    if (fstat(index_fd, &st) == 0 && st.st_size <= position + static_cast<off_t>(written) &&
        ftruncate(index_fd, position) == 0)
        return true;
    const std::array<unsigned char, ENTRY_SIZE> zeros{};
    int error = 0;
    return write_fully(index_fd, zeros.data(), written, position, &error) == written;
}

// Hands the next count slots to count consecutive blocks and writes their
// entries in one transfer. Returns the blocks whose entries were stored:
// count, or fewer when the write failed (*error set). Caller holds
// index_lock exclusive.
size_t give_slots(off_t offset, off_t *entries, size_t count, int *error) {
    // Only slots that a valid entry can name.
    const auto last_slot = static_cast<uint64_t>(ENTRY_LIMIT / BLOCK_SIZE - 1);
    count = std::min<uint64_t>(count, slot_counter < last_slot ? last_slot - slot_counter : 0);
    if (count == 0) {
        *error = -ENOSPC;
        return 0;
    }
    std::array<unsigned char, RUN_BLOCKS * ENTRY_SIZE> bytes;
    for (size_t i = 0; i < count; i++) {
        entries[i] = static_cast<off_t>(++slot_counter) * BLOCK_SIZE;
        encode_entry(entries[i], &bytes[i * ENTRY_SIZE]);
    }
    const off_t position = index_position(offset);
    size_t written = write_fully(index_fd, bytes.data(), count * ENTRY_SIZE, position, error);
    size_t whole = written / ENTRY_SIZE;
    // The slots whose entries were not stored are still the last ones handed
    // out, and no entry names them: they go back, or a write retried on a
    // full disk would move the end of the data file on by a slot each time.
    // Should the undoing of a partial entry fail, they stay taken, so that
    // no other block gets a slot that the index may still name.
    if (written % ENTRY_SIZE == 0 ||
        undo_partial_entry(position + static_cast<off_t>(whole * ENTRY_SIZE), written % ENTRY_SIZE))
        slot_counter -= count - whole;
    // Counted once the index holds what it keeps: a sync that read the count
    // between the write and its undo would force the partial entry and then
    // take the undone index for forced.
    entry_writes++;
    return whole;
}

}  // namespace

ssize_t lookup_block(off_t offset, off_t *entries, size_t count) {
    std::shared_lock guard(index_lock);
    return read_entries(offset, entries, count);
}

ssize_t allocate_slot(off_t offset, off_t *entries, size_t count) {
    std::lock_guard guard(index_lock);
    // Another writer may have given some of the blocks their slots since the
    // caller's lookup.
    ssize_t known = read_entries(offset, entries, count);
    if (known <= 0) return known;
    for (size_t i = 0; i < static_cast<size_t>(known);) {
        if (entries[i] != 0) {
            i++;
            continue;
        }
        size_t run = 1;
        while (i + run < static_cast<size_t>(known) && entries[i + run] == 0) run++;
        int error = 0;
        size_t given = give_slots(offset + static_cast<off_t>(i) * BLOCK_SIZE, entries + i, run, &error);
        if (given < run) return i + given > 0 ? static_cast<ssize_t>(i + given) : error;
        i += run;
    }
    return known;
}

// -- handles -------------------------------------------------------------------

// What the open file has heard of; see failures.h. A loop device opened its
// handle before any of its writes, so it hears of each failure whatever
// other openers sync.
struct Handle {
    failures::Mark mark;
};

Handle *open_handle() { return new (std::nothrow) Handle{failures::sample()}; }

void close_handle(Handle *handle) { delete handle; }

// -- byte ranges -----------------------------------------------------------------

namespace {

// The part of a request that one step handles: from offset to the end of
// the request, at most RUN_BLOCKS blocks and never across end.
struct Chunk {
    size_t blocks;
    size_t size;
};

Chunk chunk_at(off_t offset, off_t end) {
    off_t first = offset / BLOCK_SIZE;
    off_t last = std::min((end - 1) / BLOCK_SIZE, first + static_cast<off_t>(RUN_BLOCKS) - 1);
    off_t stop = std::min(end, (last + 1) * BLOCK_SIZE);
    return {static_cast<size_t>(last - first + 1), static_cast<size_t>(stop - offset)};
}

// The bytes of block i of a chunk that starts at offset and holds size bytes:
// their place in the request and in the data file, and how many there are.
struct Piece {
    size_t start;
    size_t length;
};

Piece piece_of(off_t offset, size_t size, size_t i) {
    size_t first_length = static_cast<size_t>(BLOCK_SIZE - offset % BLOCK_SIZE);
    if (i == 0) return {0, std::min(first_length, size)};
    size_t start = first_length + (i - 1) * BLOCK_SIZE;
    return {start, std::min(static_cast<size_t>(BLOCK_SIZE), size - start)};
}

// Where block i's piece lies in the data file.
off_t position_of(off_t offset, const off_t *entries, size_t i) {
    return entries[i] + (i == 0 ? offset % BLOCK_SIZE : 0);
}

// The blocks from i on that form one run: slots consecutive in the data file
// (or, for entry 0, blocks never written), so that one transfer serves them.
size_t run_length(const off_t *entries, size_t i, size_t count) {
    size_t run = 1;
    while (i + run < count && (entries[i] == 0 ? entries[i + run] == 0
                                               : entries[i + run] == entries[i] + static_cast<off_t>(run) * BLOCK_SIZE))
        run++;
    return run;
}

// Reads one chunk into buf. Returns 0 or a negated errno.
int read_chunk(off_t offset, char *buf, Chunk chunk) {
    std::array<off_t, RUN_BLOCKS> entries;
    ssize_t known = lookup_block(offset, entries.data(), chunk.blocks);
    if (known != static_cast<ssize_t>(chunk.blocks)) return -EIO;
    for (size_t i = 0; i < chunk.blocks;) {
        size_t run = run_length(entries.data(), i, chunk.blocks);
        Piece first = piece_of(offset, chunk.size, i);
        Piece last = piece_of(offset, chunk.size, i + run - 1);
        size_t length = last.start + last.length - first.start;
        ssize_t got = 0;
        if (entries[i] != 0) {
            const off_t position = position_of(offset, entries.data(), i);
            SlotGuard guard(position, length, false);
            got = pair::read_fully(data_fd, buf + first.start, length, position);
            if (got < 0) return -EIO;
        }
        // Never written, or past the end of the data file: zeros.
        memset(buf + first.start + got, 0, length - static_cast<size_t>(got));
        i += run;
    }
    return 0;
}

// Writes one chunk, or its leading blocks when a later one could not be
// given a slot. Returns the bytes stored, or a negated errno, with *failed
// naming the backing file where it failed. A block's first write stores its
// index entry before its bytes: a crash between the two leaves an entry
// whose slot reads as zeros (a hole, or past the end of the data file), and
// start() counts every slot that an entry names as taken, so that slot is
// never handed to another block.
ssize_t write_chunk(off_t offset, const char *buf, Chunk chunk, const std::string **failed) {
    std::array<off_t, RUN_BLOCKS> entries;
    *failed = &index_name;
    ssize_t ready = lookup_block(offset, entries.data(), chunk.blocks);
    if (ready > 0 && std::find(entries.begin(), entries.begin() + ready, 0) != entries.begin() + ready)
        ready = allocate_slot(offset, entries.data(), static_cast<size_t>(ready));
    if (ready <= 0) return ready;
    *failed = &data_name;
    size_t stored = 0;
    for (size_t i = 0; i < static_cast<size_t>(ready);) {
        size_t run = run_length(entries.data(), i, static_cast<size_t>(ready));
        Piece last = piece_of(offset, chunk.size, i + run - 1);
        size_t length = last.start + last.length - stored;
        const off_t position = position_of(offset, entries.data(), i);
        int error = 0;
        SlotGuard guard(position, length, true);
        if (write_fully(data_fd, buf + stored, length, position, &error) < length) return error;
        stored += length;
        i += run;
    }
    return static_cast<ssize_t>(stored);
}

}  // namespace

ssize_t read_range(off_t offset, char *buf, size_t size) {
    if (offset < 0 || size > static_cast<size_t>(std::numeric_limits<off_t>::max() - offset)) return -EINVAL;
    const off_t end = offset + static_cast<off_t>(size);
    // Nothing is ever written from OFFSET_LIMIT on, so it reads as zeros.
    const off_t stored_end = std::min(end, OFFSET_LIMIT);
    size_t done = 0;
    while (offset + static_cast<off_t>(done) < stored_end) {
        off_t at = offset + static_cast<off_t>(done);
        Chunk chunk = chunk_at(at, stored_end);
        int result = read_chunk(at, buf + done, chunk);
        if (result != 0) return result;
        done += chunk.size;
    }
    memset(buf + done, 0, size - done);
    return static_cast<ssize_t>(size);
}

namespace {

// A request refused before any of it is looked up: its writer is told and no
// byte is lost, so it is no failure for the handles to hear of. A loop
// device, which takes a short count for success, never writes past the
// served file's 1 GiB, so the short count that the kernel makes of a request
// that crosses OFFSET_LIMIT reaches only a writer that sees it.
ssize_t refuse_write(off_t offset, size_t size, int error) {
    logging::failure("write of %zu bytes at offset %lld refused: %s", size, static_cast<long long>(offset),
                     strerror(-error));
    return error;
}

}  // namespace

ssize_t write_range(off_t offset, const char *buf, size_t size, bool writeback) {
    if (offset < 0) return refuse_write(offset, size, -EINVAL);
    if (size == 0) return 0;
    if (offset >= OFFSET_LIMIT || size > static_cast<size_t>(OFFSET_LIMIT - offset))
        return refuse_write(offset, size, -EFBIG);
    const off_t end = offset + static_cast<off_t>(size);
    size_t done = 0;
    // A chunk that stores only its leading blocks is followed by one that
    // starts at the failing block, which then reports the error.
    while (done < size) {
        off_t at = offset + static_cast<off_t>(done);
        const std::string *failed;
        ssize_t stored = write_chunk(at, buf + done, chunk_at(at, end), &failed);
        if (stored < 0) {
            // Counted before it is logged, so that a sync that begins while
            // the log is busy hears of it. The kernel tells every open file
            // of a failed write-back of its cached pages itself.
            if (!writeback) failures::record(static_cast<int>(stored));
            logging::failure("%s of %zu bytes at offset %lld failed: %s: %s", writeback ? "write-back" : "write", size,
                             static_cast<long long>(offset), failed->c_str(), strerror(static_cast<int>(-stored)));
            return stored;
        }
        done += static_cast<size_t>(stored);
    }
    return static_cast<ssize_t>(size);
}

int flush() { return 0; }

namespace {

// fdatasync of one backing file: 0, or its negated errno. The served file's
// attributes are constants, so nothing of the backing files beyond their
// bytes and length matters, and that is what fdatasync forces.
int force(int fd) { return fdatasync(fd) == 0 ? 0 : -errno; }

}  // namespace

// The data file before the index, so a synced entry never names bytes that
// a crash could still lose. The first sync after a start always forces the
// index. A failure is recorded before it is logged, and under force_lock,
// so that a sync that begins after another's forcing failed always hears of
// it.
int sync(Handle *handle, bool) {
    int forced, told;
    const std::string *failed = &data_name;
    {
        std::lock_guard guard(force_lock);
        // Read before forcing: entries written while this runs are forced by
        // the next sync.
        const uint64_t writes = entry_writes;
        forced = force(data_fd);
        if (forced == 0 && writes != index_forced_at) {
            failed = &index_name;
            forced = force(index_fd);
            if (forced == 0) index_forced_at = writes;
        }
        told = failures::check_and_advance(&handle->mark, forced);
    }
    if (forced != 0) logging::failure("sync failed: %s: %s", failed->c_str(), strerror(-forced));
    return told;
}

}  // namespace store
