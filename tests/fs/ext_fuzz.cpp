// The ext2/3/4 reader on hostile metadata: it refuses, or finds unused
// ranges that lie inside the region, sorted, apart, and never over the
// superblock at byte 1024; libext2fs reads everything through it.
#include <cstdint>
#include <cstdlib>

#include "ext.h"
#include "sparse_bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
    test::SparseBytes bytes(input, size);
    try {
        img::fs::Usage usage = img::fs::ext_usage(bytes, "ext4");
        off_t end = 2048;
        for (const img::fs::Range &range : usage.unused) {
            if (range.start < end || range.length <= 0 || range.start % 1024 != 0 ||
                range.length > bytes.length() - range.start)
                abort();
            end = range.start + range.length;
        }
    } catch (const img::fs::Refused &) {
    }
    return 0;
}
