#include "server/log.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>

namespace logging {

namespace {

using Clock = std::chrono::steady_clock;

// Unconnected, so that each send finds the /dev/log of the moment (a
// restarted journal binds a new one) and nothing is ever reconnected. Set by
// open() before any other thread exists; -1 until then.
int socket_fd = -1;
sockaddr_un log_address;

// The current one-second window of failures and what was left out, all
// guarded by count_lock, which is held for this bookkeeping only: never
// across a send, and no other lock is taken under it.
std::mutex count_lock;
Clock::time_point window_start;
unsigned sent_in_window = 0;
unsigned long failures_left_out = 0;  // over the rate, or the log was full
unsigned long notices_left_out = 0;   // the log was full

std::string formatted(const char *format, va_list args) {
    va_list measure;
    va_copy(measure, args);
    int length = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length <= 0) return "";
    std::string text(static_cast<size_t>(length) + 1, '\0');
    vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(length));
    return text;
}

// Sends one message framed as syslog(3) frames it, "<PRIORITY>TIMESTAMP
// quorletfs[PID]: TEXT", without waiting. The PID is taken at each send: the
// library forks the server into the background after the first messages.
// Returns whether the log took it.
bool send_message(int priority, const std::string &text) {
    char stamp[32] = "";
    const time_t now = time(nullptr);
    tm local;
    if (localtime_r(&now, &local) != nullptr) strftime(stamp, sizeof(stamp), "%b %e %T", &local);
    const std::string message = "<" + std::to_string(LOG_DAEMON | priority) + ">" + stamp + " quorletfs[" +
                                std::to_string(getpid()) + "]: " + text;
    ssize_t sent;
    do {
        sent = sendto(socket_fd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                      reinterpret_cast<const sockaddr *>(&log_address), sizeof(log_address));
    } while (sent < 0 && errno == EINTR);
    return sent >= 0;
}

// Tells what was taken from the counters, or gives it back to them when the
// log cannot take that either.
void tell_left_out(unsigned long failures, unsigned long notices) {
    if (failures == 0 && notices == 0) return;
    std::string text;
    if (failures != 0)
        text = std::to_string(failures) + " more failures not logged (at most " + std::to_string(FAILURES_PER_SECOND) +
               " a second, none while the log is full)";
    if (notices != 0)
        text += (text.empty() ? "" : "; ") + std::to_string(notices) +
                " start, end or refusal lines not logged (the log was full)";
    if (send_message(LOG_WARNING, text)) return;
    std::lock_guard guard(count_lock);
    failures_left_out += failures;
    notices_left_out += notices;
}

}  // namespace

void open() {
    log_address.sun_family = AF_UNIX;
    strncpy(log_address.sun_path, "/dev/log", sizeof(log_address.sun_path) - 1);
    socket_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

void notice(int priority, const char *format, ...) {
    if (socket_fd < 0) return;
    va_list args;
    va_start(args, format);
    const std::string text = formatted(format, args);
    va_end(args);
    unsigned long failures, notices;
    {
        std::lock_guard guard(count_lock);
        failures = std::exchange(failures_left_out, 0);
        notices = std::exchange(notices_left_out, 0);
    }
    tell_left_out(failures, notices);
    if (send_message(priority, text)) return;
    std::lock_guard guard(count_lock);
    notices_left_out++;
}

void failure(const char *format, ...) {
    if (socket_fd < 0) return;
    unsigned long failures = 0, notices = 0;
    {
        std::lock_guard guard(count_lock);
        const Clock::time_point now = Clock::now();
        if (now - window_start >= std::chrono::seconds(1)) {
            window_start = now;
            sent_in_window = 0;
        }
        if (sent_in_window >= FAILURES_PER_SECOND) {
            failures_left_out++;
            return;
        }
        sent_in_window++;
        failures = std::exchange(failures_left_out, 0);
        notices = std::exchange(notices_left_out, 0);
    }
    tell_left_out(failures, notices);
    va_list args;
    va_start(args, format);
    const std::string text = formatted(format, args);
    va_end(args);
    if (send_message(LOG_ERR, text)) return;
    std::lock_guard guard(count_lock);
    failures_left_out++;
}

std::string absolute_name(const char *path) {
    std::error_code ignored;
    std::filesystem::path absolute = std::filesystem::absolute(path, ignored);
    // If the current directory cannot be read, the name is logged as given.
    return absolute.empty() ? path : absolute.lexically_normal().string();
}

}  // namespace logging
