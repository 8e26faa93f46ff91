/*
 * Converts FILETIME values, counted in 100-nanosecond ticks since 1601, to and from Unix seconds
 * and packed DOS dates. Each conversion goes through Unix seconds, and an all-zero FILETIME stands
 * for a time that is missing or cannot be represented.
 */
#include "include/filetime.h"

namespace j8 {

_FILETIME filetime_from_unix(int64_t seconds) {
    int64_t value = seconds * 10000000 + static_cast<int64_t>(filetime_unix_epoch);
    return value <= 0 ? _FILETIME{} : make_filetime(static_cast<uint64_t>(value));
}

// Fractions of a second are cut off. A zero time gives 0, the same result as the start of 1970.
int64_t filetime_to_unix(const _FILETIME& time) {
    uint64_t value = filetime_value(time);
    if (value == 0)
        return 0;
    return static_cast<int64_t>(value / 10000000ull) - 11644473600ll;
}

// Reads the fields as the host's local time. Date 0x5A21 splits into 45, 1 and 1, which is 1
// January 2025. Centiseconds may exceed 99: 150 adds one second here and 5000000 ticks below.
_FILETIME filetime_from_dos(uint16_t date, uint16_t time, unsigned centiseconds) {
    if (date == 0)
        return _FILETIME{};
    struct tm fields {};
    fields.tm_year = 80 + (date >> 9);
    fields.tm_mon = ((date >> 5) & 0x0F) - 1;
    fields.tm_mday = date & 0x1F;
    fields.tm_hour = time >> 11;
    fields.tm_min = (time >> 5) & 0x3F;
    fields.tm_sec = (time & 0x1F) * 2 + static_cast<int>(centiseconds / 100);
    // Lets mktime work out whether daylight saving applied on that date.
    fields.tm_isdst = -1;
    time_t seconds = mktime(&fields);
    if (seconds == static_cast<time_t>(-1))
        return _FILETIME{};
    uint64_t value = static_cast<uint64_t>(static_cast<int64_t>(seconds) * 10000000 +
                                           static_cast<int64_t>(filetime_unix_epoch)) +
                     (centiseconds % 100) * 100000ull;
    return make_filetime(value);
}

_FILETIME filetime_from_dos_utc(uint16_t date, uint16_t time, unsigned centiseconds,
                                int offset_seconds) {
    if (date == 0)
        return _FILETIME{};
    struct tm fields {};
    fields.tm_year = 80 + (date >> 9);
    fields.tm_mon = ((date >> 5) & 0x0F) - 1;
    fields.tm_mday = date & 0x1F;
    fields.tm_hour = time >> 11;
    fields.tm_min = (time >> 5) & 0x3F;
    fields.tm_sec = (time & 0x1F) * 2 + static_cast<int>(centiseconds / 100);
    // The offset is how far the recorded clock is ahead of UTC: with 3600, 10:00 becomes 09:00.
    const int64_t seconds = static_cast<int64_t>(timegm(&fields)) - offset_seconds;
    const int64_t ticks = seconds * 10000000 + static_cast<int64_t>(filetime_unix_epoch) +
                          static_cast<int64_t>(centiseconds % 100) * 100000;
    if (ticks <= 0)
        return _FILETIME{};
    return make_filetime(static_cast<uint64_t>(ticks));
}

// Uses the host's time zone; year and month are written only when it returns true.
bool filetime_year_month(const _FILETIME& time, int& year, int& month) {
    if (!filetime_known(time))
        return false;
    time_t seconds = static_cast<time_t>(filetime_to_unix(time));
    struct tm fields {};
    if (!localtime_r(&seconds, &fields))
        return false;
    year = 1900 + fields.tm_year;
    month = fields.tm_mon + 1;
    return true;
}

}  // namespace j8
