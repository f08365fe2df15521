// quorletfs-img sparsify: a convert to a volume that leaves out the blocks
// that no filesystem inside uses.
#pragma once

namespace img {

// argv[0] is "sparsify"; returns the exit status.
int sparsify(int argc, char *argv[]);

}  // namespace img
