// What the readers' fuzz targets demand of the ranges a reader hands out:
// each inside the region, and unused ranges sorted and apart. A failed
// check aborts, which the fuzzer reports with the input.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <vector>

#include "region.h"

namespace test {

// Whether range is a non-empty stretch of a region of length bytes, from
// first on; without overflow, whatever the range holds.
inline bool inside(const img::fs::Range &range, off_t length, off_t first = 0) {
    return range.start >= first && range.length > 0 && range.length <= length - range.start;
}

// Aborts unless the unused ranges come sorted and apart, each inside the
// region from first on and starting at a multiple of alignment.
inline void check_unused(const std::vector<img::fs::Range> &unused, off_t length, off_t first, off_t alignment = 1) {
    off_t end = first;
    for (const img::fs::Range &range : unused) {
        if (range.start < end || !inside(range, length) || range.start % alignment != 0) abort();
        end = range.start + range.length;
    }
}

}  // namespace test
