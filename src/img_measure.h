// quorletfs-img measure: the space that a convert's output would take.
#pragma once

namespace img {

// argv[0] is "measure"; returns the exit status.
int measure(int argc, char *argv[]);

}  // namespace img
