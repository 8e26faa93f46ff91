#pragma once
// _FILETIME: 100-nanosecond intervals since 1601-01-01 UTC as two 32-bit halves; 0 means
// that no time is known.

#include <cstdint>
#include <ctime>

struct _FILETIME {
    uint32_t dwLowDateTime = 0;
    uint32_t dwHighDateTime = 0;
};

namespace j8 {

constexpr uint64_t filetime_unix_epoch = 116444736000000000ull;  // 1970-01-01 in file time
constexpr uint64_t filetime_hfs_epoch = 95616288000000000ull;    // 1904-01-01 in file time

constexpr uint64_t filetime_value(const _FILETIME& time) {
    return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}
constexpr _FILETIME make_filetime(uint64_t value) {
    return _FILETIME{static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)};
}
constexpr bool filetime_known(const _FILETIME& time) {
    return filetime_value(time) != 0;
}

// HFS+ dates: seconds since 1904-01-01 UTC; 0 stays 0 (no date).
constexpr _FILETIME filetime_from_hfs(uint32_t seconds) {
    return seconds == 0
               ? _FILETIME{}
               : make_filetime(static_cast<uint64_t>(seconds) * 10000000ull + filetime_hfs_epoch);
}

// FAT and exFAT DOS date and time words are local times: they go through mktime.
// A date word of 0 gives no time. Fields out of range are left to mktime to normalise.
_FILETIME filetime_from_dos(uint16_t date, uint16_t time, unsigned centiseconds = 0);
// The same for a DOS date-time written in a zone offset_seconds east of UTC.
_FILETIME filetime_from_dos_utc(uint16_t date, uint16_t time, unsigned centiseconds,
                                int offset_seconds);

// Seconds since 1970-01-01 UTC for a known time (0 for an unknown one).
int64_t filetime_to_unix(const _FILETIME& time);
_FILETIME filetime_from_unix(int64_t seconds);

// Calendar fields in local time: year (e.g. 2024) and month (1..12). False for no time.
bool filetime_year_month(const _FILETIME& time, int& year, int& month);

}  // namespace j8
