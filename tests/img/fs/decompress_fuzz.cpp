// btrfs's three decompressors on hostile bytes: each refuses, or hands back
// no more than the limit it was given; never anything else. Every input goes
// through all three, under a limit its first three bytes choose (up to
// 128 KiB, what btrfs compresses at a time), the rest being the stream.
#include <cstdint>
#include <cstdlib>

#include "decompress.h"
#include "region.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
    if (size < 3) return 0;
    const size_t limit = (size_t{input[0]} | size_t{input[1]} << 8 | size_t{input[2]} << 16) % (128 * 1024 + 1);
    for (const auto type : {img::fs::Compression::zlib, img::fs::Compression::lzo, img::fs::Compression::zstd}) {
        try {
            if (img::fs::decompress(type, input + 3, size - 3, limit, 4096, "fuzz").size() > limit) abort();
        } catch (const img::fs::Refused &) {
        }
    }
    return 0;
}
