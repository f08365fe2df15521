// The LVM2 reader on hostile labels, metadata areas and metadata text: it
// refuses, or finds unused ranges and volumes' pieces that lie inside the
// region after the label sectors, sorted, and never over one another.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lvm.h"
#include "range_checks.h"
#include "sparse_bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size);

namespace {

uint32_t lvm_crc(const unsigned char *p, size_t count) {
    uint32_t crc = 0xf597a6cf;
    for (size_t i = 0; i < count; ++i) {
        crc ^= p[i];
        for (int bit = 0; bit < 8; ++bit) crc = crc & 1 ? (crc >> 1) ^ 0xedb88320 : crc >> 1;
    }
    return crc;
}

void put32(unsigned char *p, uint32_t n) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(n >> (8 * i));
}

// The fuzzer cannot forge LVM's checksums, so that the checks past them are
// reached too, this view gives the label sectors and each metadata area
// header it is asked for the checksums they need, the header's slot 0 that
// of the text it points at.
class Sealed : public img::fs::Bytes {
   public:
    explicit Sealed(const img::fs::Bytes &bytes) : bytes_(bytes) {}
    off_t length() const override { return bytes_.length(); }

    void read(off_t position, void *buf, size_t count) const override {
        bytes_.read(position, buf, count);
        auto *p = static_cast<unsigned char *>(buf);
        if (position == 0)
            for (size_t at = 0; at + 512 <= count; at += 512)
                if (memcmp(p + at, "LABELONE", 8) == 0) put32(p + at + 16, lvm_crc(p + at + 20, 512 - 20));
        if (count == 512 && memcmp(p + 4, " LVM2 x[5A%r0N*>", 16) == 0) {
            seal_text(position, p);
            put32(p, lvm_crc(p + 4, 512 - 4));
        }
    }

   private:
    void seal_text(off_t area, unsigned char *header) const {
        const uint64_t size = img::fs::le64(header + 32), offset = img::fs::le64(header + 40),
                       text = img::fs::le64(header + 48);
        if (offset < 512 || offset >= size || text == 0 || text > size - 512 || text > (1 << 20)) return;
        const uint64_t wrap = offset + text > size ? offset + text - size : 0;
        std::string bytes(text, '\0');
        const off_t first = area + static_cast<off_t>(offset), second = area + 512;
        if (first < 0 || first + static_cast<off_t>(text - wrap) > length() ||
            second + static_cast<off_t>(wrap) > length())
            return;
        bytes_.read(first, bytes.data(), text - wrap);
        bytes_.read(second, bytes.data() + (text - wrap), wrap);
        put32(header + 56, lvm_crc(reinterpret_cast<const unsigned char *>(bytes.data()), text));
    }

    const img::fs::Bytes &bytes_;
};

void check(const img::fs::Bytes &bytes) {
    try {
        img::fs::Usage usage = img::fs::lvm_usage(bytes);
        test::check_unused(usage.unused, bytes.length(), 2048);
        // Every piece of every volume, and the unused ranges: none over another.
        std::vector<img::fs::Range> all = usage.unused;
        for (const img::fs::Child &child : usage.children)
            for (const img::fs::Range &piece : child.pieces) {
                if (!test::inside(piece, bytes.length(), 2048) || !child.not_inspected.empty()) abort();
                all.push_back(piece);
            }
        std::sort(all.begin(), all.end(), [](const auto &a, const auto &b) { return a.start < b.start; });
        for (size_t i = 1; i < all.size(); ++i)
            if (all[i].start < all[i - 1].start + all[i - 1].length) abort();
    } catch (const img::fs::Refused &) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
    test::SparseBytes bytes(input, size);
    check(bytes);
    check(Sealed(bytes));
    return 0;
}
