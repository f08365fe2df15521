// Preloaded into quorletfs to stand for a file system that cannot lock:
// every flock fails with the errno in QUORLET_FLOCK_ERRNO and, when
// QUORLET_OFD_ERRNO is set, every fcntl F_OFD_SETLK(W) with that one. Every
// other call goes through.

// Both fcntl and fcntl64 are defined here, so the header must not turn one
// into the other.
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>

namespace {

// The errno in the environment variable name, or 0 when it is not set.
int errno_from(const char *name) {
    const char *value = getenv(name);
    return value != nullptr ? atoi(value) : 0;
}

using fcntl_function = int (*)(int, int, ...);

// Every command's argument, where it has one, fits in a pointer.
int forward(const char *name, int fd, int command, void *argument) {
    int error = errno_from("QUORLET_OFD_ERRNO");
    if (error != 0 && (command == F_OFD_SETLK || command == F_OFD_SETLKW)) {
        errno = error;
        return -1;
    }
    auto real = reinterpret_cast<fcntl_function>(dlsym(RTLD_NEXT, name));
    return real(fd, command, argument);
}

}  // namespace

extern "C" {

int flock(int fd, int operation) {
    if (int error = errno_from("QUORLET_FLOCK_ERRNO"); error != 0) {
        errno = error;
        return -1;
    }
    auto real = reinterpret_cast<int (*)(int, int)>(dlsym(RTLD_NEXT, "flock"));
    return real(fd, operation);
}

int fcntl(int fd, int command, ...) {
    va_list args;
    va_start(args, command);
    void *argument = va_arg(args, void *);
    va_end(args);
    return forward("fcntl", fd, command, argument);
}

int fcntl64(int fd, int command, ...) {
    va_list args;
    va_start(args, command);
    void *argument = va_arg(args, void *);
    va_end(args);
    return forward("fcntl64", fd, command, argument);
}
}
