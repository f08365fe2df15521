// quorletfs: serves a 1 GiB sparse disk image, quorlet.fs, whose blocks live
// in a block index and a block data file.
#include <sys/stat.h>
#include <syslog.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "server/log.h"
#include "server/store.h"
#include "server/view.h"
#include "volume/pair.h"

int main(int argc, char *argv[]) {
    // Nothing can be said where standard error is closed and /dev/null
    // cannot be opened.
    if (!pair::take_standard_descriptors()) return 14;
    if (argc <= 3) {
        printf("usage: %s [index_file] [data_file] [mountpoint]\n", argc > 0 ? argv[0] : "quorletfs");
        return 12;
    }
    const char *index_path = argv[1];
    const char *data_path = argv[2];
    // The library sees only the program name and the mount point, so no
    // option (allow_other among them) can reach it.
    argv[1] = argv[3];
    logging::open();
    // Opened before the library moves to the background and to "/", so
    // relative paths mean what they meant where the program was started.
    std::string why;
    if (store::start(index_path, data_path, &why) == 0) {
        if (std::optional<pair::Refusal> refusal = pair::check_blocks(index_path, data_path)) why = refusal->text();
    }
    if (!why.empty()) {
        printf("cannot open file for writing\n");
        fflush(stdout);
        fprintf(stderr, "quorletfs: %s\n", why.c_str());
        logging::notice(LOG_ERR, "refused to serve %s and %s: %s", logging::absolute_name(index_path).c_str(),
                        logging::absolute_name(data_path).c_str(), why.c_str());
        return 14;
    }
    // Past a file-size limit a write then fails with EFBIG, which the writer
    // is told, instead of the signal ending the server under its mount.
    signal(SIGXFSZ, SIG_IGN);
    // The library refuses a missing mount point but would mount on a file,
    // where every access then fails; refuse that the way it refuses the other.
    struct stat st;
    if (stat(argv[1], &st) == 0 && !S_ISDIR(st.st_mode)) {
        fprintf(stderr, "fuse: bad mount point `%s': %s\n", argv[1], strerror(ENOTDIR));
        return 1;
    }
    const std::string volume = logging::absolute_name(index_path) + " and " + logging::absolute_name(data_path) +
                               " on " + logging::absolute_name(argv[1]);
    // fuse_main_real in its three steps, so that the start of serving is
    // logged by the server itself, once the library has mounted the volume
    // and forked into the background: the line then carries the server's
    // PID. Where the mount fails, the library's own message says so.
    char *mountpoint = nullptr;
    int multithreaded = 0;
    fuse *session =
        fuse_setup(2, argv, &view::operations, sizeof(view::operations), &mountpoint, &multithreaded, nullptr);
    if (session == nullptr) return 1;
    logging::notice(LOG_INFO, "serving %s", volume.c_str());
    const int served = multithreaded ? fuse_loop_mt(session) : fuse_loop(session);
    fuse_teardown(session, mountpoint);
    const int status = served == -1 ? 1 : 0;
    logging::notice(status == 0 ? LOG_INFO : LOG_ERR, "stopped serving %s (status %d)", volume.c_str(), status);
    return status;
}
