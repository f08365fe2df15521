// quorletfs-img convert: between raw images and volumes.
#pragma once

#include <cstdint>
#include <functional>

#include "img_install.h"
#include "img_progress.h"
#include "img_volume.h"

namespace img {

// argv[0] is "convert"; returns the exit status.
int convert(int argc, char *argv[]);

// Whether a block of the served file is to be read at all.
using BlockFilter = std::function<bool(uint64_t block)>;

// Writes into index and data (from open_output) a new volume of the blocks
// of volume that wanted lets through and that are not all zeros, as convert
// writes one, calling added for each block written; the blocks turned down
// are not read. progress counts blocks of the served file, up to the
// volume's entry count. Install it with install_volume.
void copy_blocks_to_volume(const Volume &volume, const BlockFilter &wanted, const std::function<void(uint64_t)> &added,
                           Output &index, Output &data, Progress &progress);

}  // namespace img
