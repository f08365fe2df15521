// Sections: what a file is; opening a volume.
#include "img/volume.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "volume/format.h"
#include "volume/pair.h"

namespace img {

namespace {

// The entries of the first MiB of the file at path from its first byte that is
// not in a hole, and whether its slot 0 holds only zeros. False when path is
// not a regular file that can be read.
bool scan_start(const std::string &path, pair::IndexScan *scan, bool *slot_zero_empty) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    off_t first = next_data(fd.get(), path, 0);
    if (first < 0) first = st.st_size;
    if (int scanned = pair::scan_index(fd.get(), std::min<off_t>(st.st_size, first + (off_t{1} << 20)), scan);
        scanned != 0)
        throw Error(describe(path, -scanned));
    int empty = pair::slot_zero_empty(fd.get());
    if (empty < 0) throw Error(describe(path, -empty));
    *slot_zero_empty = empty == 1;
    return true;
}

}  // namespace

bool looks_like_index(const std::string &path) {
    pair::IndexScan scan;
    bool slot_zero_empty;
    // Stricter than the server's rule, which forgives a few corrupt entries:
    // a partition table holds a few words that read as valid entries too.
    return scan_start(path, &scan, &slot_zero_empty) && scan.valid > 0 && scan.corrupt == 0;
}

bool only_an_index(const std::string &path) {
    pair::IndexScan scan;
    bool slot_zero_empty;
    return scan_start(path, &scan, &slot_zero_empty) && !slot_zero_empty && scan.valid > 0 && scan.corrupt == 0;
}

bool only_a_data_file(const std::string &path) {
    pair::IndexScan scan;
    bool slot_zero_empty;
    return scan_start(path, &scan, &slot_zero_empty) && slot_zero_empty &&
           pair::looks_foreign(scan.valid, scan.corrupt);
}

Volume::Volume(const std::string &index, const std::string &data, Access access) : index_path(index), data_path(data) {
    // Both opened before either fails, so that the message names every file
    // that is missing; a missing index beside a convert's new one is a
    // convert that was interrupted.
    std::string failures;
    auto open_one = [&failures](const std::string &path, int flags, Fd *fd) {
        try {
            *fd = open_regular(path, flags);
        } catch (const Error &error) {
            if (!failures.empty()) failures += "; ";
            failures += error.what();
        }
    };
    int flags = access == Access::exclusive ? O_RDWR : O_RDONLY;
    open_one(data_path, flags, &data_fd);
    open_one(index_path, flags, &index_fd);
    if (index_fd.get() < 0 && pair::convert_waits(index_path))
        throw Error(index_path + " is missing: a convert into it was interrupted; run quorletfs-img convert again " +
                    "to complete it: " + pair::completion_command(index_path, data_path));
    if (!failures.empty()) throw Error(failures);
    if (same_file(index_path, data_path)) throw Error(index_path + " and " + data_path + " are the same file");
    // The same order as the server's, data file first.
    if (access != Access::unlocked) {
        int kind = access == Access::exclusive ? LOCK_EX : LOCK_SH;
        lock(data_fd, data_path, kind);
        lock(index_fd, index_path, kind);
    }
    data_length = file_length(data_fd, data_path);
    index_length = file_length(index_fd, index_path);
}

uint64_t Volume::entry_count() const {
    return static_cast<uint64_t>((index_length + static_cast<off_t>(store::ENTRY_SIZE) - 1) /
                                 static_cast<off_t>(store::ENTRY_SIZE));
}

}  // namespace img
