#pragma once
// The three commands of vorlune-cli. Each returns the exit status (exit_status.h); normal
// output goes to out, messages to err (one line each, starting "vorlune-cli: ").

#include <ostream>

#include "cli_options.h"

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
