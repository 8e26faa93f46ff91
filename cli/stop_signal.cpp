#include "cli/stop_signal.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "cli/exit_status.h"

namespace {

volatile sig_atomic_t stop_count = 0;
// While nothing worth keeping exists yet (disks being probed, a table being read), the
// first Ctrl-C ends the program at once instead of waiting for the step to finish.
volatile sig_atomic_t immediate = 0;

// Async-signal-safe: a flag, write(2) and _exit(2) only.
void on_stop_signal(int) {
    if (immediate) {
        static const char stopped[] = "\nvorlune-cli: stopped by the user\n";
        ssize_t ignored = write(STDERR_FILENO, stopped, sizeof stopped - 1);
        (void)ignored;
        _exit(exit_stopped);
    }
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

void set_immediate(bool on) {
    immediate = on ? 1 : 0;
}

bool requested() {
    return stop_count > 0;
}

}  // namespace stop_signal
