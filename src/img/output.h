// quorletfs-img: the pieces of JSON that several commands print.
#pragma once

#include <string>
#include <vector>

#include "img/writer.h"

namespace img {

// text as a JSON string: quoted, with '"', '\' and control characters
// escaped.
std::string json_string(const std::string &text);

// "convert_leftovers": [{"filename": ..., "length": ..., "disk_size": ...}]
std::string leftovers_json(const std::vector<Leftover> &leftovers);

}  // namespace img
