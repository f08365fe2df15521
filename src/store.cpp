// The block store. Sections: state; transfers; start-up; the block index
// (lookup_block, allocate_slot); byte ranges (read_range, write_range, flush,
// sync).
#include "store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <vector>

namespace store {

int index_fd = -1;
int data_fd = -1;
uint64_t block_count = 0;
std::shared_mutex index_lock;
std::mutex data_lock;

namespace {

// -- transfers ---------------------------------------------------------------

// Reads up to count bytes at position, continuing after short reads and
// EINTR. Returns the bytes read, fewer than count only at the end of the
// file, or a negated errno.
ssize_t read_fully(int fd, void *buf, size_t count, off_t position) {
    size_t done = 0;
    while (done < count) {
        ssize_t got = pread(fd, static_cast<char *>(buf) + done, count - done, position + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -errno;
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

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

// The files this store writes hold nothing at these places, so anything else
// there means the paths name someone else's files, or the two swapped: the
// first write would then scatter entries into data, or grow the index to
// terabytes.
//  - Slot 0 is never handed out, so its bytes are never written.
//  - Every entry the store writes is valid. A few corrupt ones (a bad sector,
//    a stray write) still serve, with EIO for their blocks; an index with
//    more than FOREIGN_CORRUPT of them, and more of them than valid ones, is
//    not an index.
constexpr uint64_t FOREIGN_CORRUPT = 16;

// Opens path for reading and writing, creating it if it is missing but never
// truncating it. O_NONBLOCK keeps a FIFO from blocking until it is refused.
// Returns the descriptor or -1; *created tells whether the file is new.
int open_backing(const char *path, bool *created) {
    *created = false;
    for (;;) {
        int fd = ::open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) return fd;
        if (errno == EINTR) continue;
        if (errno != ENOENT) return -1;
        // O_EXCL: a file that appeared since is opened as it is, not emptied.
        fd = ::open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) {
            *created = true;
            return fd;
        }
        if (errno != EEXIST && errno != EINTR) return -1;
    }
}

// A new file's name lives in its directory: without this, a machine crash
// right after the first start could lose both files. A directory that cannot
// be opened, or whose file system cannot sync it (EINVAL), is left as it is.
bool sync_directory_of(const char *path) {
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    int fd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return true;
    bool synced = ::fsync(fd) == 0 || errno == EINVAL;
    close(fd);
    return synced;
}

// A regular file, locked against a second server, and back to blocking
// transfers.
bool prepare_backing(int fd, off_t *length) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    *length = st.st_size;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
    // A second process on the same files would hand out the same slots.
    // Where the file system cannot lock at all, the volume serves unlocked.
    int locked;
    while ((locked = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    return locked == 0 || errno != EWOULDBLOCK;
}

bool slot_zero_is_empty() {
    std::array<char, BLOCK_SIZE> bytes;
    ssize_t got = read_fully(data_fd, bytes.data(), bytes.size(), 0);
    return got >= 0 && std::all_of(bytes.begin(), bytes.begin() + got, [](char c) { return c == 0; });
}

// What a scan of the index found.
struct IndexScan {
    off_t highest_slot = 0;  // the highest slot that a valid entry names, 0 if none
    uint64_t valid = 0;
    uint64_t corrupt = 0;
};

void scan_entries(const unsigned char *bytes, size_t count, IndexScan *scan) {
    for (size_t i = 0; i < count; i += ENTRY_SIZE) {
        off_t entry = decode_entry(bytes + i, std::min(ENTRY_SIZE, count - i));
        if (entry == 0) continue;
        if (!is_slot_entry(entry)) {
            scan->corrupt++;
            continue;
        }
        scan->valid++;
        scan->highest_slot = std::max(scan->highest_slot, entry / BLOCK_SIZE);
    }
}

// Reads the part of the index that can name blocks below OFFSET_LIMIT (the
// rest is never looked up), skipping holes, which hold only zero entries.
bool scan_index(off_t length, IndexScan *scan) {
    const off_t end = std::min(length, index_position(OFFSET_LIMIT));
    std::vector<unsigned char> chunk(size_t{1} << 20);
    off_t position = 0;
    while (position < end) {
        off_t data = lseek(index_fd, position, SEEK_DATA);
        if (data < 0 && errno == ENXIO) break;
        off_t hole = data < 0 ? end : lseek(index_fd, data, SEEK_HOLE);
        if (data < 0 || hole < 0) {
            // No hole detection here: read everything.
            data = position;
            hole = end;
        }
        // Holes are whole file-system blocks; stay on entry boundaries anyway.
        data -= data % static_cast<off_t>(ENTRY_SIZE);
        for (position = std::max(position, data); position < std::min(hole, end);) {
            size_t want = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(chunk.size()), end - position));
            ssize_t got = read_fully(index_fd, chunk.data(), want, position);
            if (got <= 0) return got == 0;
            scan_entries(chunk.data(), static_cast<size_t>(got), scan);
            position += got;
        }
    }
    return true;
}

}  // namespace

int start(const char *index_path, const char *data_path) {
    bool data_created, index_created;
    // Data file first; both are tried whatever the first one gave.
    data_fd = open_backing(data_path, &data_created);
    index_fd = open_backing(index_path, &index_created);
    if (data_fd < 0 || index_fd < 0) return -1;
    off_t data_length, index_length;
    if (!prepare_backing(data_fd, &data_length) || !prepare_backing(index_fd, &index_length)) return -1;
    if ((data_created && !sync_directory_of(data_path)) || (index_created && !sync_directory_of(index_path))) return -1;
    IndexScan scan;
    if (!slot_zero_is_empty() || !scan_index(index_length, &scan)) return -1;
    if (scan.corrupt > FOREIGN_CORRUPT && scan.corrupt > scan.valid) return -1;
    // After an abnormal end the index can name slots that never reached the
    // data file; they must not be handed out again.
    block_count = first_free_slot(data_length, scan.highest_slot) - 1;
    return 0;
}

void stop() {
    for (int *fd : {&data_fd, &index_fd}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    block_count = 0;
}

// -- the block index -----------------------------------------------------------

namespace {

// Decodes the entries of count blocks from offset's, as lookup_block returns
// them. Caller holds index_lock, shared or exclusive, so that no entry is
// read half-written.
ssize_t read_entries(off_t offset, off_t *entries, size_t count) {
    std::array<unsigned char, RUN_BLOCKS * ENTRY_SIZE> bytes;
    const size_t want = count * ENTRY_SIZE;
    ssize_t got = read_fully(index_fd, bytes.data(), want, index_position(offset));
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

// Hands the next count slots to count consecutive blocks and writes their
// entries in one transfer. Returns the blocks whose entries were stored:
// count, or fewer when the write failed (*error set). Caller holds
// index_lock exclusive.
size_t give_slots(off_t offset, off_t *entries, size_t count, int *error) {
    {
        std::lock_guard guard(data_lock);
        // Only slots that a valid entry can name.
        const auto last_slot = static_cast<uint64_t>(ENTRY_LIMIT / BLOCK_SIZE - 1);
        count = std::min<uint64_t>(count, block_count < last_slot ? last_slot - block_count : 0);
        if (count == 0) {
            *error = -ENOSPC;
            return 0;
        }
        // The counter stays advanced even if an entry fails: part of it may
        // have reached the index, and its slot must not go to another block.
        for (size_t i = 0; i < count; i++) entries[i] = static_cast<off_t>(++block_count) * BLOCK_SIZE;
    }
    std::array<unsigned char, RUN_BLOCKS * ENTRY_SIZE> bytes;
    for (size_t i = 0; i < count; i++) encode_entry(entries[i], &bytes[i * ENTRY_SIZE]);
    size_t written = write_fully(index_fd, bytes.data(), count * ENTRY_SIZE, index_position(offset), error);
    return written / ENTRY_SIZE;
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
            got = read_fully(data_fd, buf + first.start, length, position_of(offset, entries.data(), i));
            if (got < 0) return -EIO;
        }
        // Never written, or past the end of the data file: zeros.
        memset(buf + first.start + got, 0, length - static_cast<size_t>(got));
        i += run;
    }
    return 0;
}

// Writes one chunk, or its leading blocks up to a failure. Returns the bytes
// stored, or a negated errno when none were.
ssize_t write_chunk(off_t offset, const char *buf, Chunk chunk) {
    std::array<off_t, RUN_BLOCKS> entries;
    ssize_t ready = lookup_block(offset, entries.data(), chunk.blocks);
    if (ready > 0 && std::find(entries.begin(), entries.begin() + ready, 0) != entries.begin() + ready)
        ready = allocate_slot(offset, entries.data(), static_cast<size_t>(ready));
    if (ready <= 0) return ready;
    size_t stored = 0;
    for (size_t i = 0; i < static_cast<size_t>(ready);) {
        size_t run = run_length(entries.data(), i, static_cast<size_t>(ready));
        Piece last = piece_of(offset, chunk.size, i + run - 1);
        size_t length = last.start + last.length - stored;
        int error = 0;
        size_t put = write_fully(data_fd, buf + stored, length, position_of(offset, entries.data(), i), &error);
        stored += put;
        if (put < length) return stored > 0 ? static_cast<ssize_t>(stored) : error;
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

ssize_t write_range(off_t offset, const char *buf, size_t size) {
    if (offset < 0) return -EINVAL;
    if (size == 0) return 0;
    if (offset >= OFFSET_LIMIT) return -EFBIG;
    // The part below OFFSET_LIMIT is stored and counted, as a file system
    // does at its size limit; the caller's next write gets -EFBIG.
    const off_t end = offset + static_cast<off_t>(std::min(size, static_cast<size_t>(OFFSET_LIMIT - offset)));
    size_t done = 0;
    while (offset + static_cast<off_t>(done) < end) {
        off_t at = offset + static_cast<off_t>(done);
        Chunk chunk = chunk_at(at, end);
        ssize_t stored = write_chunk(at, buf + done, chunk);
        if (stored < 0) return done > 0 ? static_cast<ssize_t>(done) : stored;
        done += static_cast<size_t>(stored);
        if (static_cast<size_t>(stored) < chunk.size) break;
    }
    return static_cast<ssize_t>(done);
}

int flush() { return 0; }

int sync(bool data_only) {
    int result = 0;
    for (int fd : {data_fd, index_fd}) {
        if ((data_only ? fdatasync(fd) : ::fsync(fd)) != 0 && result == 0) result = -errno;
    }
    return result;
}

}  // namespace store
