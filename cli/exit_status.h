#pragma once
// The exit statuses of vorlune-cli; scripts rely on these values.

enum cli_exit_status : int {
    exit_success = 0,
    exit_bad_usage = 1,
    exit_source_unreadable = 2,  // the source cannot be opened or read
    exit_nothing_scannable = 3,  // no supported volume, or the mode's searchers are missing
    exit_recovery_failures = 4,  // recovery finished, some files were not recovered
    exit_stopped = 130,          // stopped by the user (Ctrl-C)
};
