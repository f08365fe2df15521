// Preloaded into quorletfs-img by the interruption tests. It counts the
// calls that put a convert's files in place (rename, unlink, link and fsync,
// in all their forms) and raises QUORLET_INTERRUPT_SIGNAL just before call
// number QUORLET_INTERRUPT_AT (from 1), which then runs if the process
// survives (SIGSTOP pauses it there until SIGCONT). At exit it writes the
// count to QUORLET_INTERRUPT_COUNT.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

long calls = 0;

long env_number(const char *name) {
    const char *value = getenv(name);
    return value != nullptr ? strtol(value, nullptr, 10) : 0;
}

void before_call() {
    if (++calls == env_number("QUORLET_INTERRUPT_AT")) raise(static_cast<int>(env_number("QUORLET_INTERRUPT_SIGNAL")));
}

template <typename Function>
Function real(const char *name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

__attribute__((destructor)) void write_count() {
    const char *path = getenv("QUORLET_INTERRUPT_COUNT");
    if (path == nullptr) return;
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return;
    char text[32];
    int length = snprintf(text, sizeof(text), "%ld\n", calls);
    if (write(fd, text, static_cast<size_t>(length)) != length) calls = -1;
    close(fd);
}

}  // namespace

extern "C" {

int rename(const char *from, const char *to) {
    before_call();
    return real<int (*)(const char *, const char *)>("rename")(from, to);
}

int renameat(int from_dir, const char *from, int to_dir, const char *to) {
    before_call();
    return real<int (*)(int, const char *, int, const char *)>("renameat")(from_dir, from, to_dir, to);
}

// With QUORLET_NO_RENAME_NOREPLACE set, refuses RENAME_NOREPLACE as NFS and
// most FUSE file systems do.
int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned int flags) {
    before_call();
    if ((flags & RENAME_NOREPLACE) != 0 && getenv("QUORLET_NO_RENAME_NOREPLACE") != nullptr) {
        errno = EINVAL;
        return -1;
    }
    return real<int (*)(int, const char *, int, const char *, unsigned int)>("renameat2")(from_dir, from, to_dir, to,
                                                                                          flags);
}

int unlink(const char *path) {
    before_call();
    return real<int (*)(const char *)>("unlink")(path);
}

int unlinkat(int dir, const char *path, int flags) {
    before_call();
    return real<int (*)(int, const char *, int)>("unlinkat")(dir, path, flags);
}

int link(const char *from, const char *to) {
    before_call();
    return real<int (*)(const char *, const char *)>("link")(from, to);
}

int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags) {
    before_call();
    return real<int (*)(int, const char *, int, const char *, int)>("linkat")(from_dir, from, to_dir, to, flags);
}

int fsync(int fd) {
    before_call();
    return real<int (*)(int)>("fsync")(fd);
}

int fdatasync(int fd) {
    before_call();
    return real<int (*)(int)>("fdatasync")(fd);
}

}  // extern "C"
