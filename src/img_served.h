// quorletfs-img: the served file's bytes, read from a volume's backing files
// as the server serves them, for the readers that look inside a volume.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "img_volume.h"

namespace img {

// Reads count bytes of the served file at position into buf: zeros for
// blocks never written and for bytes past the data file's end. Throws an
// Error for a corrupt entry, as the server fails such a block.
void read_served(const Volume &volume, char *buf, size_t count, off_t position);

}  // namespace img
