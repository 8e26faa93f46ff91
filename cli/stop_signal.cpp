#include "stop_signal.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "exit_status.h"

namespace {

volatile sig_atomic_t stop_count = 0;

// Async-signal-safe: a flag, write(2) and _exit(2) only.
void on_stop_signal(int) {
    if (stop_count > 0)
        _exit(exit_stopped);
    stop_count = 1;
    static const char note[] = "\nvorlune-cli: stopping (press Ctrl-C again to quit at once)\n";
    ssize_t ignored = write(STDERR_FILENO, note, sizeof note - 1);
    (void)ignored;
}

}  // namespace

namespace stop_signal {

void install() {
    static std::atomic<bool> installed{false};
    if (installed.exchange(true))
        return;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

bool requested() {
    return stop_count > 0;
}

}  // namespace stop_signal
