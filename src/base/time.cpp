/*
 * Reads the wall clock in milliseconds and formats such instants as UTC text with plain integer
 * arithmetic, without the time zone or locale of the system.
 */
#include "base/time.h"

#include <chrono>
#include <fmt/format.h>

namespace kelpa {

int64_t now_millis()
{
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<int64_t>(ms);
}

std::string format_iso(int64_t millis)
{
    if (millis < 0)
        millis = 0;
    int64_t seconds = millis / 1000;
    int64_t days = seconds / 86400;
    int64_t second_of_day = seconds % 86400;
    // Civil date from a day count (proleptic Gregorian), after Howard Hinnant's days_from_civil inverse.
    int64_t z = days + 719468;
    // Plain division is enough because negative input was clamped above.
    int64_t era = z / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t year = yoe + era * 400;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March, which puts the leap day last. Day 0 gives year 1969, day-of-year
    // 306 and month index 10, so January 1, and the year then moves on to 1970.
    int64_t mp = (5 * doy + 2) / 153;
    int64_t day = doy - (153 * mp + 2) / 5 + 1;
    int64_t month = mp < 10 ? mp + 3 : mp - 9;
    if (month <= 2)
        ++year;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, second_of_day / 3600,
        (second_of_day % 3600) / 60, second_of_day % 60);
}

std::string now_iso() { return format_iso(now_millis()); }

} // namespace kelpa
