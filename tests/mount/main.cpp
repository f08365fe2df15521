// main of the mounted tests: GoogleTest's flags, then --operations=N and
// --kills=N (see soak.h).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "soak.h"

namespace soak {

long operations = 4000;
long kills = 6;

}  // namespace soak

namespace {

// Sets *value from "--name=N"; returns false for another argument.
bool count_flag(const char *arg, const char *name, long *value) {
    size_t length = strlen(name);
    if (strncmp(arg, name, length) != 0 || arg[length] != '=') return false;
    char *end;
    *value = strtol(arg + length + 1, &end, 10);
    if (*end != '\0' || *value <= 0) {
        fprintf(stderr, "%s needs a positive count\n", name);
        exit(2);
    }
    return true;
}

}  // namespace

int main(int argc, char *argv[]) {
    testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; i++) {
        if (!count_flag(argv[i], "--operations", &soak::operations) && !count_flag(argv[i], "--kills", &soak::kills)) {
            fprintf(stderr, "unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    return RUN_ALL_TESTS();
}
