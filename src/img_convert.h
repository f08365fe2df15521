// quorletfs-img convert: between raw images and volumes.
#pragma once

namespace img {

// argv[0] is "convert"; returns the exit status.
int convert(int argc, char *argv[]);

}  // namespace img
