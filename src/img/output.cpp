/*
 * Builds pieces of JSON output as strings: one function quotes and escapes text, and the other
 * uses it to list leftover files.
 */
#include "img/output.h"

#include <cstdio>

namespace img {

std::string json_string(const std::string &text) {
    std::string out = "\"";
    // Unsigned, as bytes from 0x80 up could otherwise be negative and pass for control characters.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escape[8];
            snprintf(escape, sizeof(escape), "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Returns a member without enclosing braces, for the caller to place inside an object.
std::string leftovers_json(const std::vector<Leftover> &leftovers) {
    std::string out = "\"convert_leftovers\": [";
    const char *comma = "";
    for (const Leftover &leftover : leftovers) {
        out += comma + ("{\"filename\": " + json_string(leftover.path)) +
               ", \"length\": " + std::to_string(leftover.length) +
               ", \"disk_size\": " + std::to_string(leftover.disk_size) + "}";
        comma = ", ";
    }
    return out + "]";
}

}  // namespace img
