// The compressions btrfs writes extents in, undone into a bounded buffer:
// zlib and zstd through their libraries, and LZO (btrfs's framing of LZO1X
// segments) here. Compressed bytes are hostile input: a stream that would
// inflate past its limit, or that does not decode, is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace img::fs {

// What a btrfs extent's compression byte names.
enum class Compression : uint8_t { zlib = 1, lzo = 2, zstd = 3 };

// The decompressed bytes of in[0, size), at most limit of them; fewer where
// the stream ends sooner. sectorsize is the filesystem's, which LZO's
// segments are cut to. Throws Refused("what: why").
std::string decompress(Compression type, const unsigned char *in, size_t size, size_t limit, uint32_t sectorsize,
                       const std::string &what);

}  // namespace img::fs
