// exFAT timestamps (exFAT file system specification, section 7.4.8): 10-ms increments and
// UTC offsets. Tests run with TZ=UTC, so a timestamp without a valid offset reads as UTC.
#include <gtest/gtest.h>

#include "ExFat/exfat_records.h"
#include "include/filetime.h"

namespace {

// 2024-05-01 12:30:10 as a DOS date-time.
constexpr _tagDOSTime noon_thirty{static_cast<uint16_t>((12 << 11) | (30 << 5) | 5),
                                  static_cast<uint16_t>(((2024 - 1980) << 9) | (5 << 5) | 1)};
constexpr long long noon_thirty_utc = 1714566610;  // as a UTC time, in Unix seconds

TEST(exfat_times, increments_and_utc_offsets) {
    struct time_case {
        const char* what;
        uint8_t increment;
        uint8_t offset;
        long long unix_seconds;
        long long extra_ticks;  // 100-ns units past the second
    } cases[] = {
        {"no offset: local time (UTC here)", 0, 0x00, noon_thirty_utc, 0},
        {"150 increments: 1.5 s later", 150, 0x00, noon_thirty_utc + 1, 5000000},
        {"UTC+09:00", 0, 0x80 | 36, noon_thirty_utc - 9 * 3600, 0},
        {"UTC-05:00 (two's complement)", 0, 0x80 | (0x80 - 20), noon_thirty_utc + 5 * 3600, 0},
        {"UTC+05:45", 0, 0x80 | 23, noon_thirty_utc - (5 * 3600 + 45 * 60), 0},
        {"offset bits without OffsetValid are ignored", 0, 36, noon_thirty_utc, 0},
        {"an increment past 199 is damage, read as 0", 250, 0x00, noon_thirty_utc, 0},
    };
    for (const time_case& c : cases) {
        SCOPED_TRACE(c.what);
        _FILETIME time = exfat_timestamp_to_filetime(noon_thirty, c.increment, c.offset);
        ASSERT_TRUE(j8::filetime_known(time));
        EXPECT_EQ(j8::filetime_to_unix(time), c.unix_seconds);
        EXPECT_EQ((j8::filetime_value(time) - j8::filetime_unix_epoch) % 10000000, c.extra_ticks);
    }
}

}  // namespace
