// quorletfs-img compare: whether two volumes or raw images serve the same
// bytes.
#pragma once

namespace img {

// argv[0] is "compare"; returns 0 when identical, 1 when they differ, 2 on
// an error.
int compare(int argc, char *argv[]);

}  // namespace img
