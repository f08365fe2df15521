// The FAT reader on hostile boot sectors, FATs and directories: it refuses
// or finds unused ranges that are sorted, apart, inside the region and past
// the boot sector, never anything else.
#include <cstdint>
#include <cstdlib>

#include "sparse_bytes.h"
#include "vfat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
    test::SparseBytes bytes(input, size);
    try {
        img::fs::Usage usage = img::fs::vfat_usage(bytes);
        off_t end = 512;
        for (const img::fs::Range &range : usage.unused) {
            if (range.start < end || range.length <= 0 || range.start + range.length > bytes.length()) abort();
            end = range.start + range.length;
        }
    } catch (const img::fs::Refused &) {
    }
    return 0;
}
