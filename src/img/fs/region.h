// quorletfs-img sparsify: what a reader of a filesystem (or of a volume
// manager) sees of the stretch of the served file that holds it, and what it
// finds there. Each reader lives in a file of its own beside this one and
// states at its top the on-disk structures it relies on.
//
// On-disk metadata is hostile input: a reader bounds every offset, count and
// depth it reads against the region and against limits of its own, and ends
// with Refused for anything it cannot make sense of. It never guesses: a
// range is unused only when two independent readings of the metadata agree
// that nothing uses it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace img::fs {

// The bytes of one region: a partition, a logical volume, or the whole
// served file. Positions count from the region's first byte.
class Bytes {
   public:
    virtual ~Bytes() = default;
    virtual off_t length() const = 0;
    // Reads count bytes at position into buf. Bytes at or past length() are
    // never asked for: read_checked() below checks that first.
    virtual void read(off_t position, void *buf, size_t count) const = 0;
};

// Why a reader leaves its region to be kept whole, or refuses the whole
// sparsify: a message that names the rule or the block that decided it, for
// example "block 1234 is free in the by-block tree but not in the by-size
// tree: run its fsck first". The caller adds the region's name in front.
struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads count bytes at position, or throws Refused (naming what) when they
// do not lie wholly inside the region: a corrupt offset or length.
void read_checked(const Bytes &bytes, off_t position, void *buf, size_t count, const char *what);

// A stretch of a region, [start, start + length), in bytes from its start.
struct Range {
    off_t start = 0, length = 0;
};

// A stretch of the region that holds a region of its own: a logical volume
// of a volume manager, to be looked into as a disk of its own. Its bytes are
// the pieces in order (a linear volume of several segments has several).
struct Child {
    std::string name;           // "vg0/root"
    std::vector<Range> pieces;  // in the parent region
    std::string not_inspected;  // why it is kept whole without looking, or ""
};

// What a reader found.
struct Usage {
    // Stretches that nothing uses, by both readings; sorted, not overlapping.
    std::vector<Range> unused;
    // Regions inside this one, looked into by the caller.
    std::vector<Child> children;
    // What was kept whole without being looked into, and why ("swap:
    // hibernated"), or "" when everything was inspected.
    std::string not_inspected;
    // A rule that refuses the region unless the user insists (--force), and
    // why, or "": free space that holds far more bytes than the filesystem
    // ever wrote by its own counters, as a stale signature over raw data
    // leaves it.
    std::string doubt;
};

// CRC-32C (Castagnoli), as XFS and btrfs checksum their metadata: crc is
// carried from one call to the next, so the caller chooses the start value
// and any final inversion (both formats start at ~0 and invert at the end).
uint32_t crc32c(uint32_t crc, const void *bytes, size_t count);

// Big-endian and little-endian fields of on-disk structures.
inline uint16_t le16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t le32(const unsigned char *p) { return le16(p) | static_cast<uint32_t>(le16(p + 2)) << 16; }
inline uint64_t le64(const unsigned char *p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }
inline uint16_t be16(const unsigned char *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t be32(const unsigned char *p) { return static_cast<uint32_t>(be16(p)) << 16 | be16(p + 2); }
inline uint64_t be64(const unsigned char *p) { return static_cast<uint64_t>(be32(p)) << 32 | be32(p + 4); }

}  // namespace img::fs
