// What the fuzz targets of the file trees (files.h) check of every file
// reachable from the root: its attributes, a directory's entries, a
// symlink's target and a regular file's bytes, which must come to its size;
// every answer is either that or Refused.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <vector>

#include "files.h"

namespace test {

inline void walk_tree(const img::fs::FileTree &tree) {
    // Enough for every seed; a corrupt tree may name far more. A size past
    // this is not read: holes would make it endless.
    constexpr size_t MOST = 256;
    constexpr uint64_t LARGEST = 16 << 20;
    std::vector<img::fs::FileId> directories{tree.root()};
    std::set<img::fs::FileId> seen{tree.root()};
    for (size_t at = 0; at < directories.size() && at < MOST; at++) {
        std::vector<img::fs::NamedFile> entries;
        try {
            entries = tree.list(directories[at]);
        } catch (const img::fs::Refused &) {
            continue;
        }
        for (const img::fs::NamedFile &entry : entries) {
            if (!seen.insert(entry.id).second || seen.size() > MOST) continue;
            try {
                const img::fs::FileStat st = tree.stat(entry.id);
                if (S_ISDIR(st.mode)) directories.push_back(entry.id);
                if (S_ISLNK(st.mode)) tree.link_target(entry.id);
                if (!S_ISREG(st.mode) || st.size > LARGEST) continue;
                uint64_t total = 0;
                tree.read(entry.id, [&total](const char *, size_t count) { total += count; });
                if (total != st.size) abort();
            } catch (const img::fs::Refused &) {
            }
        }
    }
}

}  // namespace test
