// quorletfs-img: the sizes that commands take on their command lines.
#pragma once

#include <sys/types.h>

#include <string>

namespace img {

// Parses text as a size of a volume, given as qemu-img takes sizes: digits
// with an optional suffix B, K, M, G, T, P or E, either case, in powers of
// 1024. Returns store::VOLUME_SIZE, the only size a volume has. Throws an
// Error that begins with what (such as "measure: --size") for anything that
// is not a number of bytes, a number too large for a file size, and any
// other size, saying why.
off_t parse_volume_size(const std::string &what, const std::string &text);

}  // namespace img
