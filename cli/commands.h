#pragma once
// The three commands of vorlune-cli. Each returns the exit status (exit_status.h); normal
// output goes to out, messages to err (one line each, starting "vorlune-cli: ").

#include <ostream>

#include "cli/cli_options.h"

int run_devices_command(const cli_options& options, std::ostream& out, std::ostream& err);
int run_scan_command(const cli_options& options, std::ostream& out, std::ostream& err);
int run_recover_command(const cli_options& options, std::ostream& out, std::ostream& err);
int run_image_command(const cli_options& options, std::ostream& out, std::ostream& err);
// Writes the data of the found file of options.cat_id to out (binary).
int run_cat_command(const cli_options& options, std::ostream& out, std::ostream& err);

// The whole program: parse, then run the command.
int vorlune_cli_main(int argc, const char* const* argv);

// For the program's own process only (not for callers that run commands in-process): a
// scan command then leaves its found trees in place when it returns, and
// scan_results_left_for_exit() says so; the caller must then end the process at once
// (_exit after flushing its streams) instead of freeing millions of nodes one by one.
void leave_scan_results_for_exit(bool leave);
bool scan_results_left_for_exit();

// For the program's own process only: a quick scan then grows the heap 64 MiB at a time on
// huge pages (see cli/heap_pages.h), for its found-file nodes. Recovery and deep scans, whose
// large transient buffers would then come from the heap too, keep the C library's default.
void allow_huge_page_heap(bool allow);
