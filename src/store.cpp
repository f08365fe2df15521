// The block store. Sections: state; entries and errors; start-up; the block
// index (lookup_block, allocate_slot); the data path (read, write, flush,
// fsync).
#include "store.h"

#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

namespace store {

FILE *index_stream = nullptr;
FILE *data_stream = nullptr;
uint64_t block_count = 0;
std::mutex index_lock;
std::mutex data_lock;

namespace {

// Turns the failure of a stream call into a negated errno and clears the
// stream's error flag, so one failure does not poison the next request.
// Callers set errno to 0 first: a call that fails without setting it is EIO.
int failure(FILE *stream) {
    int err = errno != 0 ? errno : EIO;
    clearerr(stream);
    return -err;
}

// Where a stream stands after the last transfer made on it under its lock,
// or -1 when that is unknown. A positioning that the stream already satisfies
// is skipped: for neighbouring entries and pieces it would cost a system
// call each. A write after a read still needs one, as the C library requires;
// a read after a write need not, as every write here ends with a flush. A
// flush (the only call made without the lock) leaves the position as it is.
struct Cursor {
    off_t position = -1;
    bool after_read = false;
};
Cursor index_cursor;  // guarded by index_lock
Cursor data_cursor;   // guarded by data_lock

// Positions stream for a read or a write at position. The cursor stays
// unknown until the transfer that follows has succeeded.
bool seek(FILE *stream, Cursor *cursor, off_t position, bool reading) {
    bool there = cursor->position == position && (reading || !cursor->after_read);
    cursor->position = -1;
    return there || fseeko(stream, position, SEEK_SET) == 0;
}

// The index stream's buffer. A lookup reads one 8-byte entry, and a random
// one refills the whole buffer: the C library's default of a page costs
// twice the time of this size, which still lets neighbouring lookups share
// one refill.
char index_buffer[256];

FILE *open_backing(const char *path) {
    FILE *stream = fopen(path, "r+");
    return stream != nullptr ? stream : fopen(path, "w+");
}

// The highest slot that a valid entry of the index names, 0 if none. After
// an abnormal end the index can name slots that never reached the data file;
// they must not be handed out again.
int highest_slot(off_t *highest) {
    *highest = 0;
    if (fseeko(index_stream, 0, SEEK_SET) != 0) return -1;
    std::array<unsigned char, size_t{64} * 1024> chunk;
    size_t count;
    while ((count = fread(chunk.data(), 1, chunk.size(), index_stream)) > 0) {
        for (size_t i = 0; i < count; i += ENTRY_SIZE) {
            off_t entry = decode_entry(&chunk[i], std::min(ENTRY_SIZE, count - i));
            if (is_slot_entry(entry)) *highest = std::max(*highest, entry / BLOCK_SIZE);
        }
    }
    return ferror(index_stream) ? -1 : 0;
}

// Caller holds index_lock.
int read_entry(off_t offset, off_t *entry) {
    std::array<unsigned char, ENTRY_SIZE> bytes{};
    errno = 0;
    clearerr(index_stream);
    off_t position = index_position(offset);
    if (!seek(index_stream, &index_cursor, position, true)) return failure(index_stream);
    size_t count = fread(bytes.data(), 1, bytes.size(), index_stream);
    if (count < bytes.size() && ferror(index_stream)) return failure(index_stream);
    index_cursor = {position + static_cast<off_t>(count), true};
    *entry = decode_entry(bytes.data(), count);
    return *entry == 0 || is_slot_entry(*entry) ? 0 : -EIO;
}

// Caller holds index_lock. The entry is handed to the operating system
// before this returns.
int write_entry(off_t offset, off_t entry) {
    std::array<unsigned char, ENTRY_SIZE> bytes;
    encode_entry(entry, bytes.data());
    errno = 0;
    clearerr(index_stream);
    off_t position = index_position(offset);
    if (!seek(index_stream, &index_cursor, position, false)) return failure(index_stream);
    if (fwrite(bytes.data(), 1, bytes.size(), index_stream) != bytes.size()) return failure(index_stream);
    if (fflush(index_stream) != 0) return failure(index_stream);
    index_cursor = {position + static_cast<off_t>(bytes.size()), false};
    return 0;
}

// Returns the bytes read, fewer than count only at the end of the data file,
// or a negated errno.
ssize_t read_piece(off_t position, char *buf, size_t count) {
    std::lock_guard guard(data_lock);
    errno = 0;
    clearerr(data_stream);
    if (!seek(data_stream, &data_cursor, position, true)) return failure(data_stream);
    size_t done = fread(buf, 1, count, data_stream);
    if (done < count && ferror(data_stream)) return failure(data_stream);
    data_cursor = {position + static_cast<off_t>(done), true};
    return static_cast<ssize_t>(done);
}

// Returns 0 once all count bytes are with the operating system, or a negated
// errno.
int write_piece(off_t position, const char *buf, size_t count) {
    std::lock_guard guard(data_lock);
    errno = 0;
    clearerr(data_stream);
    if (!seek(data_stream, &data_cursor, position, false)) return failure(data_stream);
    if (fwrite(buf, 1, count, data_stream) != count) return failure(data_stream);
    if (fflush(data_stream) != 0) return failure(data_stream);
    data_cursor = {position + static_cast<off_t>(count), false};
    return 0;
}

// The piece of a request at offset: up to the end of its block or of the
// request, whichever comes first.
size_t piece_size(off_t offset, size_t remaining) {
    return std::min(static_cast<size_t>(BLOCK_SIZE - offset % BLOCK_SIZE), remaining);
}

int flush_streams() {
    int result = 0;
    for (FILE *stream : {data_stream, index_stream}) {
        errno = 0;
        if (fflush(stream) != 0 && result == 0) result = -(errno != 0 ? errno : EIO);
    }
    return result;
}

}  // namespace

int start(const char *index_path, const char *data_path) {
    index_cursor = data_cursor = Cursor{};
    data_stream = open_backing(data_path);
    index_stream = open_backing(index_path);
    if (data_stream == nullptr || index_stream == nullptr) return -1;
    if (setvbuf(index_stream, index_buffer, _IOFBF, sizeof(index_buffer)) != 0) return -1;
    // A second process on the same files would hand out the same slots.
    if (flock(fileno(data_stream), LOCK_EX | LOCK_NB) != 0) return -1;
    if (flock(fileno(index_stream), LOCK_EX | LOCK_NB) != 0) return -1;
    if (fseeko(data_stream, 0, SEEK_END) != 0) return -1;
    off_t length = ftello(data_stream);
    off_t highest;
    if (length < 0 || highest_slot(&highest) != 0) return -1;
    block_count = first_free_slot(length, highest) - 1;
    return 0;
}

void stop() {
    for (FILE **stream : {&data_stream, &index_stream}) {
        if (*stream != nullptr) fclose(*stream);
        *stream = nullptr;
    }
    block_count = 0;
}

int lookup_block(off_t offset, off_t *entry) {
    std::lock_guard guard(index_lock);
    return read_entry(offset, entry);
}

int allocate_slot(off_t offset, off_t *entry) {
    std::lock_guard index_guard(index_lock);
    // Another writer may have given the block its slot since our lookup.
    int result = read_entry(offset, entry);
    if (result != 0 || *entry != 0) return result;
    std::lock_guard data_guard(data_lock);
    // No slot is left that a valid entry could name.
    if (static_cast<off_t>(block_count) + 1 >= ENTRY_LIMIT / BLOCK_SIZE) return -ENOSPC;
    // The counter stays advanced even if the entry fails: part of it may
    // have reached the index, and its slot must not go to another block.
    block_count++;
    off_t new_entry = static_cast<off_t>(block_count) * BLOCK_SIZE;
    result = write_entry(offset, new_entry);
    if (result == 0) *entry = new_entry;
    return result;
}

int read(const char *path, char *buf, size_t size, off_t offset, fuse_file_info *) {
    if (strcmp(path, SERVED_PATH) != 0) return -ENOENT;
    if (offset < 0 || size > static_cast<size_t>(std::numeric_limits<off_t>::max() - offset)) return -EINVAL;
    size_t done = 0;
    while (done < size) {
        // Nothing is ever written from OFFSET_LIMIT on, so it reads as zeros.
        off_t entry = 0;
        if (offset < OFFSET_LIMIT && lookup_block(offset, &entry) != 0) return -EIO;
        size_t piece = piece_size(offset, size - done);
        size_t count = 0;
        if (entry > 0) {
            ssize_t got = read_piece(entry + offset % BLOCK_SIZE, buf + done, piece);
            if (got < 0) return -EIO;
            count = static_cast<size_t>(got);
        }
        // Nothing delivered: the block was never written, or its slot ends
        // before this point in the data file. Either way the bytes are zeros.
        if (count == 0) {
            memset(buf + done, 0, piece);
            count = piece;
        }
        done += count;
        offset += static_cast<off_t>(count);
    }
    return static_cast<int>(done);
}

int write(const char *path, const char *buf, size_t size, off_t offset, fuse_file_info *) {
    if (strcmp(path, SERVED_PATH) != 0) return -ENOENT;
    if (offset < 0) return -EINVAL;
    if (offset > OFFSET_LIMIT || size > static_cast<size_t>(OFFSET_LIMIT - offset)) return -EFBIG;
    size_t done = 0;
    while (done < size) {
        off_t entry;
        int result = lookup_block(offset, &entry);
        if (result == 0 && entry == 0) result = allocate_slot(offset, &entry);
        if (result != 0) return result;
        size_t piece = piece_size(offset, size - done);
        result = write_piece(entry + offset % BLOCK_SIZE, buf + done, piece);
        if (result != 0) return result;
        done += piece;
        offset += static_cast<off_t>(piece);
    }
    return static_cast<int>(done);
}

int flush(const char *, fuse_file_info *) { return flush_streams(); }

int fsync(const char *, int datasync, fuse_file_info *) {
    // Both streams reach the operating system before either file is forced
    // to the device, so the sync covers everything written so far.
    int result = flush_streams();
    for (FILE *stream : {data_stream, index_stream}) {
        int fd = fileno(stream);
        if ((datasync != 0 ? fdatasync(fd) : ::fsync(fd)) != 0 && result == 0) result = -errno;
    }
    return result;
}

}  // namespace store
