// quorletfs-img: a volume's backing files opened offline, and what the
// server's rules for a pair let an existing file be.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "img/file.h"

namespace img {

// True when the first MiB of the regular file at path, from its first byte
// that is not in a hole, reads as a quorletfs index: valid entries and no
// corrupt one. False for anything else, a missing file too.
bool looks_like_index(const std::string &path);

// What the server's rules for a pair let an existing file be. Only an index:
// its slot 0 holds bytes (refused as a data file) and it looks like an index
// (above). Only a data file: its slot 0 holds only zeros and those first
// entries are ones the server refuses in an index (pair::looks_foreign).
// False for anything else (an empty file or one of zeros is either; a raw
// image, neither), a missing file too.
bool only_an_index(const std::string &path);
bool only_a_data_file(const std::string &path);

// How the commands open a volume: under a shared lock (info, map, check,
// convert's source), an exclusive one with the index writable (check -r), or
// with no lock at all (-U), beside a server that may change it meanwhile.
enum class Access { shared, exclusive, unlocked };

// A volume's index and data file, kept open (and locked) until destruction.
// Nothing of the index is held in memory; read it with EntryWindows
// (reader.h).
struct Volume {
    Volume(const std::string &index_path, const std::string &data_path, Access access);

    // Entries in the index, a partial last one included.
    uint64_t entry_count() const;

    std::string index_path, data_path;
    Fd index_fd, data_fd;
    off_t index_length = 0, data_length = 0;
};

}  // namespace img
