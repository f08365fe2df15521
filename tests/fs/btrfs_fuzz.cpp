// The btrfs reader on hostile metadata: it refuses, keeps the region whole,
// or finds unused ranges that are sorted, apart, inside the region and clear
// of the first MiB and of every superblock copy; never anything else.
//
// Every input is read twice: as it is, and with the checksum of every block
// the reader asks for made good, so that mutations reach what lies behind
// the checksums too.
#include <array>
#include <cstdint>
#include <cstdlib>

#include "btrfs.h"
#include "sparse_bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size);

namespace {

constexpr std::array<uint32_t, 256> CRC32C_TABLE = [] {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++) c = c & 1 ? 0x82f63b78 ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}();

// The superblock and tree blocks are read whole, each at least 4 KiB, their
// crc32c over all but their first 32 bytes kept in the first 4.
class ChecksummedBytes : public img::fs::Bytes {
   public:
    explicit ChecksummedBytes(const img::fs::Bytes &bytes) : bytes_(bytes) {}
    off_t length() const override { return bytes_.length(); }
    void read(off_t position, void *buf, size_t count) const override {
        bytes_.read(position, buf, count);
        if (count < 4096) return;
        unsigned char *p = static_cast<unsigned char *>(buf);
        uint32_t c = ~0u;
        for (size_t i = 32; i < count; i++) c = CRC32C_TABLE[(c ^ p[i]) & 0xff] ^ (c >> 8);
        c = ~c;
        for (int i = 0; i < 4; i++) p[i] = static_cast<unsigned char>(c >> (8 * i));
    }

   private:
    const img::fs::Bytes &bytes_;
};

void check(const img::fs::Bytes &bytes) {
    try {
        img::fs::Usage usage = img::fs::btrfs_usage(bytes);
        if (!usage.not_inspected.empty() && !usage.unused.empty()) abort();
        off_t end = off_t{1} << 20;
        for (const img::fs::Range &range : usage.unused) {
            if (range.start < end || range.length <= 0 || range.start + range.length > bytes.length()) abort();
            for (off_t copy : {off_t{64} << 10, off_t{64} << 20})
                if (range.start < copy + 4096 && copy < range.start + range.length) abort();
            end = range.start + range.length;
        }
    } catch (const img::fs::Refused &) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
    test::SparseBytes bytes(input, size);
    check(bytes);
    check(ChecksummedBytes(bytes));
    return 0;
}
