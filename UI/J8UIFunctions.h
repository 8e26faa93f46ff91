#pragma once
// Helpers of the desktop program that need no window: posting notifications to the main
// thread, time texts and the root folder names of recovered files.

#include <cstdint>
#include <string>

// Names of the notifications the workers' refresh threads post on the main thread.
namespace j8_notification {
inline constexpr const char* scan_progress = "NormalScranValue";
inline constexpr const char* search_progress = "DoSearchValue";
inline constexpr const char* search_finished = "DoSearchFinished";
inline constexpr const char* recovery_progress = "RecoverData";
inline constexpr const char* refresh_table = "RefreshTableView";
inline constexpr const char* app_will_terminate = "appWillTerminate";
}  // namespace j8_notification

class J8UIFunctions {
public:
    // How a notification reaches the main thread; the front end installs it once, before
    // any worker starts. It must return without waiting for the main thread.
    using main_thread_poster = void (*)(const char* name);
    static void SetMainThreadPoster(main_thread_poster poster);
    // Posts the notification on the main thread without waiting (nothing without a poster).
    static void NotifyMsgToMainThread(const char* name);

    // A file time (100-ns units since 1601-01-01 UTC) as a local date in the long style and
    // a time in the short style ("19 December 2026 at 14:05"); empty for 0.
    static std::string FormatFileTimeToString(uint64_t file_time);
    // Local-time year and month (1-12) of a file time; false for 0.
    static bool GetYear(int& year, int& month, uint64_t file_time);
    // "recovered_hfs_plus_data_", "recovered_fat_data_", "recovered_exfat_data_",
    // "recovered_raw_files_" for the searcher kinds 31-34; empty for any other.
    static std::string GetRecoveryRootFolderName(int searcher);
};
