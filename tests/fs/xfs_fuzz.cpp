// The XFS reader on hostile metadata: it refuses, or finds unused ranges
// that lie inside the region, sorted, apart, and never at its first sector
// (the superblock), never anything else.
#include <cstdint>
#include <cstdlib>

#include "sparse_bytes.h"
#include "xfs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
    test::SparseBytes bytes(input, size);
    try {
        img::fs::Usage usage = img::fs::xfs_usage(bytes);
        off_t end = 512;
        for (const img::fs::Range &range : usage.unused) {
            if (range.start < end || range.length <= 0 || range.start % 512 != 0 ||
                range.length > bytes.length() - range.start)
                abort();
            end = range.start + range.length;
        }
    } catch (const img::fs::Refused &) {
    }
    return 0;
}
