#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "cli/commands.h"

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
    // A quick scan's nodes fault in 2 MiB at a time instead of 4 KiB: at 20 000 HFS+ files
    // about 1 200 fewer page faults and a quarter less time, for about 4 MiB more resident
    // (about 8 bytes more per file). Sanitizer builds keep their own allocator.
    allow_huge_page_heap(true);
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
