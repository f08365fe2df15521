/*
 * Opens a volume's index and data files under shared locks, decodes the whole index into memory,
 * and reads blocks through it. The file helpers retry interrupted calls and turn system errors
 * into Error. The analysis works from the decoded entries and the two file lengths alone, without
 * reading block contents, and sorts what it finds into a report.
 */
#include "img_volume.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "format.h"

namespace img {

namespace {

std::string describe(const std::string &path, int err) { return path + ": " + strerror(err); }

}  // namespace

// The caller owns the returned descriptor, and the lock lasts as long as it stays open. LOCK_NB
// makes a conflicting lock fail at once instead of waiting.
int open_locked(const std::string &path, int flags, int kind) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    if (fd < 0) throw Error(describe(path, errno));
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        throw Error(path + ": not a regular file");
    }
    if (flock(fd, kind | LOCK_NB) != 0) {
        // Saved first, since close may change errno.
        int err = errno;
        close(fd);
        if (err == EWOULDBLOCK) throw Error(path + " is in use by a running quorletfs; unmount it first");
        throw Error(path + ": cannot lock: " + strerror(err));
    }
    return fd;
}

// Returns less than count only when the file ends first; callers compare the result or rely on a
// zeroed buffer.
size_t read_at(int fd, const std::string &path, char *buf, size_t count, off_t position) {
    size_t done = 0;
    while (done < count) {
        ssize_t got = pread(fd, buf + done, count - done, position + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw Error(describe(path, errno));
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

// Returns only once all bytes are written. When it throws, a leading part may already be in the
// file.
void write_at(int fd, const std::string &path, const char *buf, size_t count, off_t position) {
    size_t done = 0;
    while (done < count) {
        ssize_t put = pwrite(fd, buf + done, count - done, position + static_cast<off_t>(done));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) throw Error(describe(path, errno));
        done += static_cast<size_t>(put);
    }
}

// Returns whether the block holds a nonzero byte. A block cut short by the file's end is padded
// with zeros.
bool read_block_at(int fd, const std::string &path, char *buf, off_t position) {
    memset(buf, 0, store::BLOCK_SIZE);
    size_t got = read_at(fd, path, buf, store::BLOCK_SIZE, position);
    return std::any_of(buf, buf + got, [](char c) { return c != 0; });
}

// Compares device and inode, so links to one file match too. If either stat fails, the answer is
// false.
bool same_file(const std::string &a, const std::string &b) {
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Volume::Volume(const std::string &index, const std::string &data) : index_path(index), data_path(data) {
    // The same order as the server's, data file first.
    data_fd = open_locked(data_path, O_RDONLY, LOCK_SH);
    index_fd = open_locked(index_path, O_RDONLY, LOCK_SH);
    // The locks don't catch this, because two shared locks on one file do not conflict.
    if (same_file(index_path, data_path)) throw Error(index_path + " and " + data_path + " are the same file");
    data_length = lseek(data_fd, 0, SEEK_END);
    index_length = lseek(index_fd, 0, SEEK_END);
    if (data_length < 0) throw Error(describe(data_path, errno));
    if (index_length < 0) throw Error(describe(index_path, errno));
    std::vector<unsigned char> bytes(static_cast<size_t>(index_length));
    if (read_at(index_fd, index_path, reinterpret_cast<char *>(bytes.data()), bytes.size(), 0) != bytes.size())
        throw Error(index_path + ": changed while it was read");
    // Rounded up, because a partial last entry is decoded too: with 8-byte entries, 20 bytes would
    // make 3, the last from 4 bytes.
    entries.reserve((bytes.size() + store::ENTRY_SIZE - 1) / store::ENTRY_SIZE);
    for (size_t i = 0; i < bytes.size(); i += store::ENTRY_SIZE)
        entries.push_back(store::decode_entry(&bytes[i], std::min(store::ENTRY_SIZE, bytes.size() - i)));
}

Volume::~Volume() {
    for (int fd : {index_fd, data_fd})
        if (fd >= 0) close(fd);
}

// False means the block reads as zeros, whether it has no entry or its stored bytes are all zero;
// buf is filled either way.
bool Volume::read_block(uint64_t block, char *buf) const {
    memset(buf, 0, store::BLOCK_SIZE);
    off_t entry = block < entries.size() ? entries[block] : 0;
    if (entry == 0) return false;
    if (!store::is_slot_entry(entry))
        throw Error(index_path + ": block " + std::to_string(block) +
                    " has a corrupt entry (see: quorletfs-img check)");
    return read_block_at(data_fd, data_path, buf, entry);
}

// Keeps the first LISTED numbers but counts them all, so callers add in ascending order to list
// the lowest.
void Finding::add(uint64_t number) {
    if (first.size() < LISTED) first.push_back(number);
    count++;
}

bool Report::corrupt() const {
    return negative.count + unaligned.count + slot_zero.count + out_of_range.count + duplicate.count > 0;
}

bool Report::residue_or_leaks() const { return beyond_data.count > 0 || partial_entry || leaked.count > 0; }

Report analyse(const Volume &volume) {
    Report report;
    report.partial_entry = volume.index_length % static_cast<off_t>(store::ENTRY_SIZE) != 0;
    std::vector<std::pair<off_t, uint64_t>> named;  // (slot, block)
    off_t highest_slot = 0;
    for (uint64_t block = 0; block < volume.entries.size(); block++) {
        off_t entry = volume.entries[block];
        if (entry == 0) continue;
        // The order matters: a negative entry would also pass the slot zero test below, and the
        // out of range case takes only what the earlier tests let through.
        if (entry < 0) {
            report.negative.add(block);
        } else if (entry < store::BLOCK_SIZE) {
            report.slot_zero.add(block);
        } else if (entry % store::BLOCK_SIZE != 0) {
            report.unaligned.add(block);
        } else if (!store::is_slot_entry(entry)) {
            report.out_of_range.add(block);
        } else {
            off_t slot = entry / store::BLOCK_SIZE;
            named.emplace_back(slot, block);
            highest_slot = std::max(highest_slot, slot);
            report.stored_blocks++;
            if (block < static_cast<uint64_t>(store::VOLUME_SIZE / store::BLOCK_SIZE)) report.volume_blocks++;
            // Blocks are visited in ascending order, so the last assignment is the highest.
            report.highest_block = static_cast<int64_t>(block);
            // Such an entry still counts as stored and still claims its slot.
            if (entry >= volume.data_length) report.beyond_data.add(block);
        }
    }
    report.next_slot = store::first_free_slot(volume.data_length, highest_slot);

    // Sorted by slot, a shared slot shows up as neighbours; the blocks after
    // the first that name it are the duplicates.
    std::sort(named.begin(), named.end());
    std::vector<uint64_t> duplicates;
    // Pairs with equal slots sort by block, so the lowest block counts as the slot's owner. If
    // blocks 2, 5 and 9 name slot 3, then 5 and 9 are duplicates.
    for (size_t i = 1; i < named.size(); i++)
        if (named[i].first == named[i - 1].first) duplicates.push_back(named[i].second);
    // They were gathered in slot order; the report lists them by block.
    std::sort(duplicates.begin(), duplicates.end());
    for (uint64_t block : duplicates) report.duplicate.add(block);

    // Slots that begin inside the data file, slot 0 aside, named or leaked.
    off_t slots_inside = volume.data_length == 0 ? 0 : (volume.data_length - 1) / store::BLOCK_SIZE;
    // Both sequences ascend, so one pass over named is enough.
    auto next = named.begin();
    for (off_t slot = 1; slot <= slots_inside; slot++) {
        while (next != named.end() && next->first < slot) ++next;
        if (next != named.end() && next->first == slot) {
            // The last slot may be partial: with 4096-byte blocks and 10000 bytes of data, slot 2
            // adds 1808. A shared slot adds its bytes once.
            report.stored_bytes += std::min(store::BLOCK_SIZE, volume.data_length - slot * store::BLOCK_SIZE);
        } else {
            // Slot numbers here, whereas the other findings hold block numbers.
            report.leaked.add(static_cast<uint64_t>(slot));
        }
    }
    return report;
}

}  // namespace img
