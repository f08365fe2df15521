/*
 * Passes messages to syslog once open() has set the flag, and drops them before that. Notices and
 * failures share one mutex, which also guards the failure window and the count of failures left
 * out. A notice sends that count first and takes no place in the window; a failure sends it only
 * when it starts a new window.
 */
#include "server/log.h"

#include <syslog.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <filesystem>
#include <mutex>

namespace logging {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> opened = false;

// The current one-second window of failures; guarded by window_lock.
std::mutex window_lock;
Clock::time_point window_start;
unsigned sent_in_window = 0;
unsigned long left_out = 0;  // failures counted instead of sent, not yet told

// Caller holds window_lock.
void tell_left_out() {
    if (left_out == 0) return;
    syslog(LOG_WARNING, "%lu more failures not logged (at most %u a second)", left_out, FAILURES_PER_SECOND);
    left_out = 0;
}

}  // namespace

void open() {
    openlog("quorletfs", LOG_PID, LOG_DAEMON);
    opened = true;
}

void notice(int priority, const char *format, ...) {
    if (!opened) return;
    std::lock_guard guard(window_lock);
    tell_left_out();
    va_list args;
    va_start(args, format);
    vsyslog(priority, format, args);
    va_end(args);
}

void failure(const char *format, ...) {
    if (!opened) return;
    std::lock_guard guard(window_lock);
    const Clock::time_point now = Clock::now();
    // A window starts with a failure, not on a clock tick. Of 25 failures within one, 10 are sent
    // and 15 counted; the next notice, or the first failure after the window, reports the 15.
    if (now - window_start >= std::chrono::seconds(1)) {
        window_start = now;
        sent_in_window = 0;
        tell_left_out();
    }
    if (sent_in_window >= FAILURES_PER_SECOND) {
        left_out++;
        return;
    }
    sent_in_window++;
    va_list args;
    va_start(args, format);
    vsyslog(LOG_ERR, format, args);
    va_end(args);
}

std::string absolute_name(const char *path) {
    std::error_code ignored;
    std::filesystem::path absolute = std::filesystem::absolute(path, ignored);
    // If the current directory cannot be read, the name is logged as given.
    return absolute.empty() ? path : absolute.lexically_normal().string();
}

}  // namespace logging
