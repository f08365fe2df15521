// Preloaded into quorletfs by the start-up tests: the first open of the path
// in QUORLET_FAIL_OPEN fails with the errno in QUORLET_FAIL_ERRNO; every
// other open goes through. It says on standard error when it fired.

// Both open and open64 are defined here, so the header must not turn one
// into the other.
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<bool> fired = false;

bool fail_now(const char *path) {
    const char *target = getenv("QUORLET_FAIL_OPEN");
    const char *error = getenv("QUORLET_FAIL_ERRNO");
    if (target == nullptr || error == nullptr || strcmp(path, target) != 0 || fired.exchange(true)) return false;
    fprintf(stderr, "open_fault_shim: failed the first open of %s\n", path);
    errno = atoi(error);
    return true;
}

using open_function = int (*)(const char *, int, ...);

int forward(const char *name, const char *path, int flags, mode_t mode) {
    if (fail_now(path)) return -1;
    auto real = reinterpret_cast<open_function>(dlsym(RTLD_NEXT, name));
    return real(path, flags, mode);
}

mode_t mode_of(int flags, va_list args) {
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" {

int open(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_of(flags, args);
    va_end(args);
    return forward("open", path, flags, mode);
}

int open64(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_of(flags, args);
    va_end(args);
    return forward("open64", path, flags, mode);
}
}
