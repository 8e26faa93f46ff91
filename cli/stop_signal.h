#pragma once
// Ctrl-C: the first SIGINT (or SIGTERM) asks the running scan or recovery to stop cleanly;
// the second ends the process at once with status 130.

namespace stop_signal {
// Installs the handlers (once) and ignores SIGPIPE, so that a closed output pipe is an
// ordinary write error.
void install();
// True once a stop was asked for.
bool requested();
// While on, the first Ctrl-C ends the program at once with status 130 (nothing has been
// found or written yet that a clean stop would keep).
void set_immediate(bool on);
}  // namespace stop_signal
