#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "commands.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORLUNE_CLI_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VORLUNE_CLI_SANITIZED 1
#endif

int main(int argc, char** argv) {
#ifndef VORLUNE_CLI_SANITIZED
    // Freeing every found node one by one takes a tenth of a large scan's time and gives
    // nothing back to anyone: the process ends right after. Sanitizer builds free them, so
    // that LeakSanitizer still checks the release of a scan's results.
    leave_scan_results_for_exit(true);
#endif
    const int status = vorlune_cli_main(argc, argv);
    if (scan_results_left_for_exit()) {
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        _exit(status);
    }
    return status;
}
