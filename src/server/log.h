// What the server tells the administrator, through the syslog socket
// /dev/log as ident quorletfs, facility daemon, with the PID of the process
// that sends: once in the background its standard error goes nowhere. Knows
// nothing of FUSE, so the store logs its failures here. Safe on several
// threads at once.
//
// Logging never holds the server up: every message is sent without waiting,
// and one that the log cannot take at once (its socket's queue is full, or
// there is no socket) is counted instead, as are failures beyond the rate
// limit. A stalled journal, perhaps on the very disk that is failing, then
// costs messages, never requests, the start or the end.
#pragma once

#include <string>

namespace logging {

// A failing disk fails every request: failures beyond this many in one
// second are counted instead of sent, and the count goes out before the next
// message that is.
inline constexpr unsigned FAILURES_PER_SECOND = 10;

// Sends from now on; until then nothing is sent, so a store that tests start
// in-process logs nothing. Called once, before any other thread exists.
void open();

// The start and end of serving, and a refused start: sent whatever the rate,
// at priority (LOG_INFO, LOG_ERR, ...).
void notice(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));

// A failed write or sync, at LOG_ERR, within FAILURES_PER_SECOND.
void failure(const char *format, ...) __attribute__((format(printf, 1, 2)));

// path made absolute against the current directory, as the log names files:
// the library moves the server to "/" when it goes to the background.
std::string absolute_name(const char *path);

}  // namespace logging
