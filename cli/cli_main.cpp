#include <cstdio>
#include <iostream>

#include "cli/commands.h"
#include "cli/exit_status.h"
#include "cli/stop_signal.h"
#include "include/j8_log.h"

int vorlune_cli_main(int argc, const char* const* argv) {
    cli_options options;
    if (auto status = parse_command_line(argc, argv, options, std::cout, std::cerr))
        return *status;
    // The engine's diagnostic lines would mix with the listing on standard output.
    j8::set_log_stream(options.verbose ? stderr : nullptr);
    stop_signal::install();
    // Until a scan or recovery has started there is nothing to keep: Ctrl-C ends at once,
    // also while disks are probed.
    stop_signal::set_immediate(true);
    switch (options.command) {
        case cli_command::devices:
            return run_devices_command(options, std::cout, std::cerr);
        case cli_command::scan:
            return run_scan_command(options, std::cout, std::cerr);
        case cli_command::recover:
            return run_recover_command(options, std::cout, std::cerr);
        case cli_command::image:
            return run_image_command(options, std::cout, std::cerr);
        case cli_command::cat:
            return run_cat_command(options, std::cout, std::cerr);
        case cli_command::none:
            break;
    }
    return exit_bad_usage;
}
