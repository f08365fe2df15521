#include "img/size.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>

#include "img/file.h"
#include "volume/format.h"

namespace img {

namespace {

constexpr const char *SUFFIXES = "BKMGTPE";  // each 1024 times the one before

// Sets *bytes to what text gives and returns 0; -ERANGE when that is more
// than an off_t holds (8388608T is 2^63, one more), -EINVAL when text is not
// a size. Every step is checked, so no overflow wraps around.
int parse_bytes(const std::string &text, off_t *bytes) {
    size_t digits = std::min(text.find_first_not_of("0123456789"), text.size());
    if (digits == 0 || digits + 1 < text.size()) return -EINVAL;
    const char *unit = SUFFIXES;
    if (digits < text.size()) {
        unit = strchr(SUFFIXES, toupper(static_cast<unsigned char>(text[digits])));
        if (unit == nullptr || *unit == '\0') return -EINVAL;
    }
    off_t value = 0;
    bool overflow = false;
    for (size_t i = 0; i < digits; i++)
        overflow |= __builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, text[i] - '0', &value);
    for (const char *step = SUFFIXES; step < unit; step++) overflow |= __builtin_mul_overflow(value, 1024, &value);
    if (overflow) return -ERANGE;
    *bytes = value;
    return 0;
}

}  // namespace

off_t parse_volume_size(const std::string &what, const std::string &text) {
    off_t bytes = 0;
    int parsed = parse_bytes(text, &bytes);
    if (parsed == -EINVAL)
        throw Error(what +
                    " takes a number of bytes with an optional suffix B, K, M, G, T, P or E (powers of 1024), "
                    "not " +
                    text);
    if (parsed == -ERANGE)
        throw Error(what + " " + text + " is more bytes than a file can hold (at most " +
                    std::to_string(std::numeric_limits<off_t>::max()) + ")");
    if (bytes != store::VOLUME_SIZE)
        throw Error(what + " " + text + " is not a volume's size: a quorletfs volume always serves 1 GiB (" +
                    std::to_string(store::VOLUME_SIZE) +
                    " bytes); its format fixes that size and its files record none, so no volume of another size "
                    "exists");
    return bytes;
}

}  // namespace img
