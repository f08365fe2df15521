#include "server/failures.h"

#include <mutex>

namespace failures {

namespace {

// Failures are counted as the kernel counts writeback errors: the kernel
// splits a request into several (a buffered write into pages, a loop
// device's 256 KiB into 128 KiB), and turns a failed one after a stored one
// into a short count, which page-cache writeback and a loop device take for
// success; only the sync that follows can still tell them. Each failure
// bumps failure_count; a mark behind it hears of the latest one. All guarded
// by failure_lock, held for no transfer and no send to the log. It is the
// innermost lock: the store takes it while holding force_lock, and no other
// lock is taken under it.
std::mutex failure_lock;
uint64_t failure_count = 0;
int latest_failure = 0;       // its negated errno
bool latest_reported = true;  // some open file has heard of it

}  // namespace

Mark sample() {
    std::lock_guard guard(failure_lock);
    return {latest_reported ? failure_count : 0};
}

void record(int error) {
    std::lock_guard guard(failure_lock);
    failure_count++;
    latest_failure = error;
    latest_reported = false;
}

int check_and_advance(Mark *mark, int own_error) {
    std::lock_guard guard(failure_lock);
    // A backing file reports a failed writeback to one sync only, this one,
    // though the bytes of every open file may be lost: the others hear of it
    // through the count.
    if (own_error != 0) {
        failure_count++;
        latest_failure = own_error;
    }
    if (mark->heard == failure_count) return 0;
    mark->heard = failure_count;
    latest_reported = true;
    return own_error != 0 ? own_error : latest_failure;
}

void forget() {
    std::lock_guard guard(failure_lock);
    latest_failure = 0;
    latest_reported = true;
}

}  // namespace failures
