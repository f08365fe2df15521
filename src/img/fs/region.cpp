/*
 * Bounds-checks reads for the filesystem readers and computes their metadata checksums a byte at a
 * time from a table built at compile time.
 */
#include "region.h"

#include <array>

namespace img::fs {

void read_checked(const Bytes &bytes, off_t position, void *buf, size_t count, const char *what) {
    const off_t length = bytes.length();
    // Comparing count with what is left avoids overflow in position + count: of 100 bytes, 11 at
    // 90 throw, 0 at 100 pass.
    if (position < 0 || position > length || count > static_cast<size_t>(length - position))
        throw Refused(std::string(what) + " lies outside the region (at byte " + std::to_string(position) + ", " +
                      std::to_string(count) + " bytes, of " + std::to_string(length) + ")");
    if (count > 0) bytes.read(position, buf, count);
}

namespace {

constexpr std::array<uint32_t, 256> CRC32C_TABLE = [] {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t crc = i;
        // Reflected polynomial: the low bit leaves first, matching the right shift in crc32c().
        for (int bit = 0; bit < 8; bit++) crc = crc & 1 ? crc >> 1 ^ 0x82f63b78 : crc >> 1;
        table[i] = crc;
    }
    return table;
}();

}  // namespace

uint32_t crc32c(uint32_t crc, const void *bytes, size_t count) {
    const auto *p = static_cast<const unsigned char *>(bytes);
    // Shift binds tighter than xor, so this is entry ^ (crc >> 8).
    for (size_t i = 0; i < count; i++) crc = CRC32C_TABLE[(crc ^ p[i]) & 0xff] ^ crc >> 8;
    return crc;
}

}  // namespace img::fs
