#pragma once
// Ctrl-C: the first SIGINT (or SIGTERM) asks the running scan or recovery to stop cleanly;
// the second ends the process at once with status 130.

namespace stop_signal {
// Installs the handlers (once) and ignores SIGPIPE, so that a closed output pipe is an
// ordinary write error.
void install();
// True once a stop was asked for.
bool requested();
}  // namespace stop_signal
