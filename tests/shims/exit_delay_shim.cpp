// Preloaded into quorletfs to stand for a server slow to end, as under load:
// once main has returned, the process waits QUORLET_EXIT_DELAY_MS before it
// ends, its volume unmounted and its backing files, with their locks, still
// open. The launching process leaves with _exit and never waits here.
#include <time.h>

#include <cstdlib>

namespace {

__attribute__((destructor)) void delay_exit() {
    const char *value = getenv("QUORLET_EXIT_DELAY_MS");
    if (value == nullptr) return;
    long milliseconds = atol(value);
    timespec delay = {milliseconds / 1000, milliseconds % 1000 * 1000000};
    while (nanosleep(&delay, &delay) != 0) {
    }
}

}  // namespace
