/*
 * Passes named notifications to an installed poster, turns 64-bit file times into local-time text
 * or year and month, and picks the recovery folder prefix for a searcher number.
 */
#include "UI/J8UIFunctions.h"

#include <atomic>
#include <ctime>

#include "include/filetime.h"

namespace {
// Atomic because worker-side threads read it while another thread may set it.
std::atomic<J8UIFunctions::main_thread_poster> g_poster{nullptr};

// Zero means no time is recorded, so callers get an empty or false result instead of a date.
bool local_time_of(uint64_t file_time, std::tm& out) {
    if (file_time == 0)
        return false;
    time_t seconds = static_cast<time_t>(j8::filetime_to_unix(j8::make_filetime(file_time)));
    return localtime_r(&seconds, &out) != nullptr;
}
}  // namespace

void J8UIFunctions::SetMainThreadPoster(main_thread_poster poster) {
    g_poster = poster;
}

void J8UIFunctions::NotifyMsgToMainThread(const char* name) {
    // Loaded once, so the pointer tested is the one called.
    if (main_thread_poster poster = g_poster.load(); poster && name)
        poster(name);
}

std::string J8UIFunctions::FormatFileTimeToString(uint64_t file_time) {
    std::tm local{};
    if (!local_time_of(file_time, local))
        return std::string();
    char text[128];
    if (std::strftime(text, sizeof text, "%e %B %Y at %H:%M", &local) == 0)
        return std::string();
    // %e pads a one-digit day with a space, so " 5 March" becomes "5 March".
    return text[0] == ' ' ? text + 1 : text;
}

bool J8UIFunctions::GetYear(int& year, int& month, uint64_t file_time) {
    std::tm local{};
    if (!local_time_of(file_time, local))
        return false;
    // tm_year counts from 1900 and tm_mon from 0.
    year = local.tm_year + 1900;
    month = local.tm_mon + 1;
    return true;
}

std::string J8UIFunctions::GetRecoveryRootFolderName(int searcher) {
    switch (searcher) {
        case 31:
            return "recovered_hfs_plus_data_";
        case 32:
            return "recovered_fat_data_";
        case 33:
            return "recovered_exfat_data_";
        case 34:
            return "recovered_raw_files_";
        default:
            return std::string();
    }
}
