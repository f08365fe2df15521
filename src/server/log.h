// What the server tells the administrator, through syslog(3) as ident
// quorletfs, facility daemon, with its PID: once in the background its
// standard error goes nowhere. Knows nothing of FUSE, so the store logs its
// failures here. Safe on several threads at once.
#pragma once

#include <string>

namespace logging {

// A failing disk fails every request: failures beyond this many in one
// second are counted instead of sent, and the count goes out before the next
// message that is.
inline constexpr unsigned FAILURES_PER_SECOND = 10;

// Sends from now on; until then nothing is sent, so a store that tests start
// in-process logs nothing.
void open();

// The start and end of serving, and a refused start: always sent, at
// priority (LOG_INFO, LOG_ERR, ...).
void notice(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));

// A failed write or sync, at LOG_ERR, within FAILURES_PER_SECOND.
void failure(const char *format, ...) __attribute__((format(printf, 1, 2)));

// path made absolute against the current directory, as the log names files:
// the library moves the server to "/" when it goes to the background.
std::string absolute_name(const char *path);

}  // namespace logging
