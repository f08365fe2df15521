// The swap reader on hostile headers: it refuses or finds unused pages that
// lie inside the region after the first page, never anything else.
#include <cstdint>
#include <cstdlib>

#include "range_checks.h"
#include "sparse_bytes.h"
#include "swap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
    test::SparseBytes bytes(input, size);
    try {
        img::fs::Usage usage = img::fs::swap_usage(bytes);
        for (const img::fs::Range &range : usage.unused)
            if (!test::inside(range, bytes.length(), 4096)) abort();
    } catch (const img::fs::Refused &) {
    }
    return 0;
}
