// The bytes of a region for the readers' fuzz targets and tests: a length and
// patches over zeros, so that a seed made from a real image of hundreds of
// MiB stays a few KiB (make_seed.py writes them).
//
// An input is: the region's length in 4 KiB units (u32, little-endian, at
// most 1 GiB), then records of the sector where a patch begins (u32, in 512
// bytes, taken modulo the region), its length (u16) and its bytes.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "region.h"

namespace test {

class SparseBytes : public img::fs::Bytes {
   public:
    SparseBytes(const uint8_t *input, size_t size) {
        auto u32 = [&](size_t at) { return img::fs::le32(input + at); };
        if (size < 4) return;
        length_ = std::clamp<off_t>(static_cast<off_t>(u32(0)) * 4096, 4096, off_t{1} << 30);
        for (size_t at = 4; at + 6 <= size;) {
            off_t start = static_cast<off_t>(u32(at)) * 512 % length_;
            size_t count = std::min<size_t>(img::fs::le16(input + at + 4), size - at - 6);
            count = std::min<size_t>(count, static_cast<size_t>(length_ - start));
            patches_[start] = std::string(reinterpret_cast<const char *>(input + at + 6), count);
            at += 6 + count;
        }
    }

    off_t length() const override { return length_; }

    void read(off_t position, void *buf, size_t count) const override {
        memset(buf, 0, count);
        const off_t end = position + static_cast<off_t>(count);
        // Patches are applied in order of their start, so a later one wins
        // where two overlap.
        for (const auto &[start, bytes] : patches_) {
            const off_t stop = start + static_cast<off_t>(bytes.size());
            if (stop <= position || start >= end) continue;
            const off_t from = std::max(start, position), to = std::min(stop, end);
            memcpy(static_cast<char *>(buf) + (from - position), bytes.data() + (from - start),
                   static_cast<size_t>(to - from));
        }
    }

   private:
    off_t length_ = 4096;
    std::map<off_t, std::string> patches_;
};

}  // namespace test
