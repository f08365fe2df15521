// quorletfs-img create: a new, empty volume.
#pragma once

namespace img {

// argv[0] is "create"; returns the exit status.
int create(int argc, char *argv[]);

}  // namespace img
