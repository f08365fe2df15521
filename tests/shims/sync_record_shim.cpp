// Preloaded into quorletfs to record its syncs: each fsync and fdatasync goes
// through, then appends "fsync PATH" or "fdatasync PATH" to the file named
// by QUORLET_SYNC_LOG, so the lines come in the order the syncs completed. The server moves to the background,
// so every line is one write on a descriptor opened for appending.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

void record(const char *kind, int fd) {
    const char *log = getenv("QUORLET_SYNC_LOG");
    if (log == nullptr) return;
    int saved_errno = errno;
    char path[4096];
    ssize_t length = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof(path));
    std::string line = std::string(kind) + " " + std::string(path, length > 0 ? static_cast<size_t>(length) : 0) + "\n";
    int log_fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (log_fd >= 0) {
        ssize_t ignored = write(log_fd, line.data(), line.size());
        (void)ignored;
        close(log_fd);
    }
    errno = saved_errno;
}

}  // namespace

extern "C" {

int fsync(int fd) {
    auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
    int result = real(fd);
    record("fsync", fd);
    return result;
}

int fdatasync(int fd) {
    auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fdatasync"));
    int result = real(fd);
    record("fdatasync", fd);
    return result;
}
}
