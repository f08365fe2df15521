// Sections: names; presence; locks; contents.
#include "pair.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "format.h"

namespace pair {

// -- names -------------------------------------------------------------------

std::string resolve_links(const std::string &path, int *err) {
    *err = 0;
    std::string at = path;
    // As many hops as the kernel follows before ELOOP.
    for (int hops = 0; hops < 40; hops++) {
        struct stat st;
        // A name that does not exist ends the walk too, so a dangling link resolves to its missing
        // target with *err still 0.
        if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
        std::array<char, PATH_MAX> target;
        ssize_t length = readlink(at.c_str(), target.data(), target.size() - 1);
        if (length < 0) {
            *err = -errno;
            return at;
        }
        std::filesystem::path next(std::string(target.data(), static_cast<size_t>(length)));
        // A relative target counts from the link's own directory: a link /a/b to c/d gives /a/c/d.
        if (next.is_relative()) next = std::filesystem::path(at).parent_path() / next;
        at = next.string();
    }
    *err = -ELOOP;
    return path;
}

// The suffix goes on the name behind the links, so a link and its target lead to the same waiting
// file. If resolving fails, it goes on whatever name resolve_links returned.
std::string ready_name(const std::string &index_path) {
    int err;
    return resolve_links(index_path, &err) + READY_SUFFIX;
}

// -- presence ----------------------------------------------------------------

namespace {

// -1 for a missing file, else its size (0 for anything but a regular file,
// which the open that follows refuses with its own reason).
off_t presence(const std::string &path) {
    struct stat st;
    // Errors other than ENOENT give 0, so check_presence does not take them for a missing file.
    if (stat(path.c_str(), &st) != 0) return errno == ENOENT ? -1 : 0;
    return S_ISREG(st.st_mode) ? st.st_size : 0;
}

}  // namespace

// Runs before store::start opens, and perhaps creates, either file. Both missing (-1 and -1)
// passes as a new volume, and so does one missing beside an empty one (-1 and 0).
std::optional<Refusal> check_presence(const std::string &index_path, const std::string &data_path) {
    struct stat st;
    if (std::string waiting = ready_name(index_path); lstat(waiting.c_str(), &st) == 0)
        return Refusal{waiting,
                       "the new index of an interrupted convert waits here: run quorletfs-img convert again to "
                       "complete it",
                       true};
    off_t index = presence(index_path), data = presence(data_path);
    if (index < 0 && data > 0)
        return Refusal{index_path, "missing, while the data file " + data_path +
                                       " holds blocks: a mistyped path? (nothing was created)"};
    if (data < 0 && index > 0)
        return Refusal{data_path, "missing, while the index " + index_path +
                                      " holds entries: a mistyped path? (nothing was created)"};
    return std::nullopt;
}

// -- locks ---------------------------------------------------------------------

int lock(int fd, bool exclusive) {
    int locked;
    while ((locked = flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (locked == 0) return 0;
    // A held flock must not fall through to the record lock: on a local file system the two kinds
    // ignore each other, so the second could succeed while another process holds the first.
    if (errno == EWOULDBLOCK) return -EWOULDBLOCK;
    // Some file systems (some FUSE and network ones) refuse flock but take
    // record locks; two servers on one pair would hand out the same slots.
    struct flock range = {};
    range.l_type = static_cast<short>(exclusive ? F_WRLCK : F_RDLCK);
    range.l_whence = SEEK_SET;
    while ((locked = fcntl(fd, F_OFD_SETLK, &range)) != 0 && errno == EINTR) {
    }
    if (locked == 0) return 0;
    // Both errno values mean a conflicting lock; folding them into one lets callers test for
    // -EWOULDBLOCK alone.
    return errno == EAGAIN || errno == EACCES ? -EWOULDBLOCK : -errno;
}

std::string lock_cause(int result) {
    if (result == -EWOULDBLOCK) return HELD;
    return std::string("cannot be locked against a second server: ") + strerror(-result);
}

// -- contents ------------------------------------------------------------------

namespace {

// Adds to the counts already in scan, and needs bytes to start on an entry boundary. With 8-byte
// entries and a count of 20, the last step decodes the 4 bytes from 16 on.
void scan_entries(const unsigned char *bytes, size_t count, IndexScan *scan) {
    for (size_t i = 0; i < count; i += store::ENTRY_SIZE) {
        off_t entry = store::decode_entry(bytes + i, std::min(store::ENTRY_SIZE, count - i));
        if (entry == 0) continue;
        if (!store::is_slot_entry(entry)) {
            scan->corrupt++;
            continue;
        }
        scan->valid++;
        // Corrupt entries are kept out of this maximum, because store::start derives the next free
        // slot from it.
        scan->highest_slot = std::max(scan->highest_slot, entry / store::BLOCK_SIZE);
    }
}

}  // namespace

// A result below count means the end of the file. An error after some bytes were read returns only
// the errno.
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

// Tests just the bytes present, so an empty data file gives 1. A negative errno is a third
// outcome, to be checked before the yes or no.
int slot_zero_empty(int data_fd) {
    std::array<unsigned char, store::BLOCK_SIZE> bytes;
    ssize_t got = read_fully(data_fd, bytes.data(), bytes.size(), 0);
    if (got < 0) return static_cast<int>(got);
    return std::all_of(bytes.begin(), bytes.begin() + got, [](unsigned char c) { return c == 0; }) ? 1 : 0;
}

// Some corrupt entries among many valid ones pass as damage: 1000 valid and 5 corrupt give false,
// while 0 valid and 1 corrupt give true. An index without entries gives false.
bool looks_foreign(uint64_t valid, uint64_t corrupt) {
    return (corrupt > FOREIGN_CORRUPT && corrupt > valid) || (corrupt > 0 && valid == 0);
}

int scan_index(int index_fd, off_t length, IndexScan *scan) {
    const off_t end = std::min(length, store::index_position(store::OFFSET_LIMIT));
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
        data -= data % static_cast<off_t>(store::ENTRY_SIZE);
        // The max keeps the rounding above from going back over entries already counted. A read
        // may run on into the hole, where the zeros count as neither valid nor corrupt.
        for (position = std::max(position, data); position < std::min(hole, end);) {
            size_t want = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(chunk.size()), end - position));
            ssize_t got = read_fully(index_fd, chunk.data(), want, position);
            if (got < 0) return static_cast<int>(got);
            // The file ended before length; what was counted so far stands.
            if (got == 0) return 0;
            scan_entries(chunk.data(), static_cast<size_t>(got), scan);
            position += got;
        }
    }
    return 0;
}

}  // namespace pair
