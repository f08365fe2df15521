#include "region.h"

#include <limits>

namespace img::fs {

void read_checked(const Bytes &bytes, off_t position, void *buf, size_t count, const char *what) {
    const off_t length = bytes.length();
    if (position < 0 || position > length || count > static_cast<size_t>(length - position))
        throw Refused(std::string(what) + " lies outside the region (at byte " + std::to_string(position) + ", " +
                      std::to_string(count) + " bytes, of " + std::to_string(length) + ")");
    if (count > 0) bytes.read(position, buf, count);
}

}  // namespace img::fs
