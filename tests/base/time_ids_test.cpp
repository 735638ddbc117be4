/*
 * Checks the helpers for time stamps, record ids, retention periods and base64, mostly through
 * tables of inputs and exact results. The cases sit at the edges: leap days, the ends of the
 * 64-bit range, and text that is almost a number.
 */
#include "base/base64.h"
#include "base/ids.h"
#include "base/time.h"
#include "jobs/job_record.h"

#include <gtest/gtest.h>
#include <regex>
#include <set>

using namespace kelpa;

TEST(RecordTime, FormatsUtcCalendarDates)
{
    // Milliseconds are cut off, not rounded, and times before 1970 give the epoch. 2000 was a leap
    // year and 2100 is not, so one millisecond before 1 March 2100 is still 28 February.
    struct Case {
        int64_t millis;
        const char* text;
    } cases[] = {
        { 0, "1970-01-01T00:00:00Z" },
        { -5, "1970-01-01T00:00:00Z" },
        { 86'400'000 - 1, "1970-01-01T23:59:59Z" },
        { 951'782'400'000, "2000-02-29T00:00:00Z" },
        { 4'107'542'400'000, "2100-03-01T00:00:00Z" },
        { 4'107'542'399'999, "2100-02-28T23:59:59Z" },
        { 1'714'552'200'000, "2024-05-01T08:30:00Z" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(format_iso(c.millis), c.text) << c.millis;
    EXPECT_EQ(now_iso().size(), 20u);
}

TEST(RecordIds, HaveTheVersionFourForm)
{
    // 12 + 1 + 3 + 1 + 15 = 32 hex digits: a version 4 UUID without hyphens, with the version at
    // digit 13 and the variant at digit 17.
    std::regex form("^job_[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto id = new_job_id();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        EXPECT_TRUE(is_job_id(id));
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_FALSE(is_job_id("job_0123456789ABCDEF0123456789abcdef"));
    EXPECT_FALSE(is_job_id("job_../../etc"));
}

TEST(Retention, ParsesHoursLikeTheEnvironmentVariable)
{
    struct Case {
        const char* text;
        std::optional<int64_t> hours;
    } cases[] = {
        { " 48 ", 48 }, { "\u300048\t", 48 }, { "+5", 5 }, { "0", std::nullopt }, { "-3", std::nullopt },
        { "1.5", std::nullopt }, { "abc", std::nullopt }, { "+", std::nullopt }, { "-", std::nullopt },
        { "", std::nullopt }, { "9223372036854775807", 9223372036854775807 },
        { "9223372036854775808", std::nullopt }, { "-9223372036854775808", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(parse_ttl_hours(c.text), c.hours) << c.text;
}

TEST(Retention, ExpiryClampsOnOverflow)
{
    EXPECT_EQ(expiry_from(1000, std::nullopt), 0);
    EXPECT_EQ(expiry_from(1000, 2), 1000 + 2 * 3'600'000);
    // Here the product of hours and milliseconds overflows; in the next line the product fits and
    // the sum does not. Both steps need their own guard.
    EXPECT_EQ(expiry_from(1000, 9223372036854775807), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(expiry_from(std::numeric_limits<int64_t>::max() - 10, 1), std::numeric_limits<int64_t>::max());
}

TEST(Base64, RoundTripsWithPadding)
{
    for (std::string s : { "", "f", "fo", "foo", "foob", "\xFF\x00\x01" }) {
        auto encoded = base64_encode(s);
        EXPECT_EQ(encoded.size() % 4, 0u);
        EXPECT_EQ(base64_decode(encoded), s);
    }
    // Three bytes fill the first four characters; the fourth byte needs two more and two signs of
    // padding.
    EXPECT_EQ(base64_encode("foob"), "Zm9vYg==");
}
