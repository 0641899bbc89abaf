/*
 * Checks the time helpers: building and printing DateTime values, parsing timestamps, clamping
 * stored times, printing durations and moving a time by a relative offset. A fixture pins the
 * process's local zone to a fixed +02:00, so expected local texts do not depend on the machine.
 * Expected instants are mostly built in UTC with the utc helper and compared as microseconds or
 * ISO text. The last test replaces the clock as well, so that "now" is a known value.
 */
#include "vesk/helpers/time.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "support/outcome.h"
#include "vesk/helpers/clock.h"
#include "vesk/helpers/errors.h"
#include "support/scratch.h"

namespace vesk {
namespace {

constexpr int64_t S = 1000000;  // microseconds per second

// Runs each test in a zone two hours east of UTC, without daylight saving.
class TimeTest : public ::testing::Test {
protected:
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may not stay valid once the variable changes.
    void SetUp() override {
        const char* old = std::getenv("TZ");
        had_tz_ = old != nullptr;
        if (old) old_tz_ = old;
        // POSIX zone strings count westwards, so "-2" means two hours east of UTC. No daylight
        // rule follows the offset, so it is the same all year.
        setenv("TZ", "XXX-2", 1);
        tzset();
    }
    void TearDown() override {
        if (had_tz_)
            setenv("TZ", old_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        // Without this second tzset the C library could keep using the test zone after the
        // variable is restored.
        tzset();
    }

private:
    // Separates a TZ that was not set from one set to an empty string, as the two are restored
    // differently.
    bool had_tz_ = false;
    std::string old_tz_;
};

// The last argument passed on is the offset from UTC in seconds, zero here.
DateTime utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int us = 0) {
    return DateTime::from_civil(y, mo, d, h, mi, s, us, 0);
}

TEST_F(TimeTest, OutputTimestampPrintsLocalTime) {
    OutputTimestamp ts(utc(2024, 5, 1, 10, 0, 0));
    // An empty format selects the default layout, and 10:00 UTC shows as 12:00 in the fixture's
    // zone.
    EXPECT_EQ(ts.format(""), "Wed, 2024-05-01 12:00:00 +0200");
    EXPECT_EQ(ts.isoformat(), "2024-05-01T12:00:00.000000+02:00");
    EXPECT_EQ(ts.to_json().dump(), "\"2024-05-01T12:00:00.000000+02:00\"");
    // in templates a spec is a strftime format; without one the default format
    EXPECT_EQ(format("{t:%Y-%m-%d}|{t}", {}, {{"t", ts}}), "2024-05-01|Wed, 2024-05-01 12:00:00 +0200");
    EXPECT_EQ(format("{t:%H:%M}", {}, {{"t", ts}}, true), "12:00");
    // "%s" yields the ISO text, unlike "{t}" above, which yields the default layout.
    EXPECT_EQ(percent_format("%s", {ts}), "2024-05-01T12:00:00.000000+02:00");
    // JSON objects take it as its ISO text
    Json j = Json::obj({{"time", ts}});
    EXPECT_EQ(j.dump(), "{\"time\": \"2024-05-01T12:00:00.000000+02:00\"}");
}

TEST_F(TimeTest, Strftime) {
    // The 4005 microseconds check that "%f" pads to six digits, "004005". In the leap year 2024,
    // May 1 is day 31 + 29 + 31 + 30 + 1 = 122. An unknown directive such as "%Q" and a lone "%"
    // are kept as written.
    DateTime t = utc(2024, 5, 1, 10, 2, 3, 4005).to_local();
    const struct {
        const char* fmt;
        const char* expected;
    } cases[] = {
        {"%Y-%m-%dT%H:%M:%S.%f", "2024-05-01T12:02:03.004005"},
        {"%z %:z", "+0200 +02:00"},
        {"%a %A %b %j", "Wed Wednesday May 122"},
        {"%-d/%-m", "1/5"},
        {"100%% %Q", "100% %Q"},
        {"%", "%"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(t.strftime(c.fmt), c.expected) << c.fmt;
    EXPECT_EQ(utc(2024, 5, 1).strftime("%Z %z"), "UTC +0000");
    // a width from the user never makes the output unbounded
    EXPECT_LT(t.strftime("%_99999999d").size(), 20u);
    // The underscore pads with blanks, so a modest width is still honoured: day 1 in five columns.
    EXPECT_EQ(t.strftime("%_5d"), "    1");
}

TEST_F(TimeTest, IsoFormatAndRange) {
    EXPECT_EQ(utc(1, 1, 1).isoformat(), "0001-01-01T00:00:00.000000+00:00");
    // The two flags drop the microseconds and the offset.
    EXPECT_EQ(utc(2024, 5, 1, 10).isoformat(false, false), "2024-05-01T10:00:00");
    EXPECT_EQ(DateTime::from_s(-1).isoformat(), "1969-12-31T23:59:59.000000+00:00");
    EXPECT_THROW(DateTime::from_civil(10000, 1, 1), ValueError);
    EXPECT_THROW(DateTime::from_civil(2023, 2, 29), ValueError);
    EXPECT_THROW(DateTime::from_civil(2024, 1, 1, 24), ValueError);
    // Scaling this many seconds to microseconds would overflow 64 bits, so it has to be rejected
    // instead of wrapping.
    EXPECT_THROW(DateTime::from_s(INT64_MAX), ValueError);
    // Two hours past 23:00 on the last day of 9999 falls in the year 10000, which cannot be
    // represented. For the same time, format_time stays at +0000 instead of throwing.
    EXPECT_THROW(utc(9999, 12, 31, 23).with_offset(7200), ValueError);
    // showing such a time never fails
    EXPECT_EQ(format_time(utc(9999, 12, 31, 23), "%Y %z"), "9999 +0000");
}

TEST_F(TimeTest, ParseTimestampTable) {
    const struct {
        const char* text;
        // The expected instant in UTC, while offset keeps the zone that was written, in seconds
        // east. For "12:30-0530" the instant is 12:30 + 5:30 = 18:00 and the offset is -(5 * 3600
        // + 30 * 60) = -19800. Nine fraction digits are accepted and cut to six.
        int64_t us;
        int offset;
    } good[] = {
        {"2024-05-01", utc(2024, 5, 1).us(), 0},
        {"2024-05-01T12:30", utc(2024, 5, 1, 12, 30).us(), 0},
        {"2024-05-01 12:30:15", utc(2024, 5, 1, 12, 30, 15).us(), 0},
        {"2024-05-01T12:30:15.5", utc(2024, 5, 1, 12, 30, 15, 500000).us(), 0},
        {"2024-05-01T12:30:15.123456789", utc(2024, 5, 1, 12, 30, 15, 123456).us(), 0},
        {"2024-05-01T12:30:15Z", utc(2024, 5, 1, 12, 30, 15).us(), 0},
        {"2024-05-01T12:30:15+02:00", utc(2024, 5, 1, 10, 30, 15).us(), 7200},
        {"2024-05-01T12:30-0530", utc(2024, 5, 1, 18, 0).us(), -19800},
        {"2024-05-01T12", utc(2024, 5, 1, 12).us(), 0},
    };
    for (const auto& c : good) {
        DateTime t = parse_timestamp(c.text);
        EXPECT_EQ(t.us(), c.us) << c.text;
        EXPECT_EQ(t.offset(), c.offset) << c.text;
    }
    // Parsing covers the whole text: surrounding blanks, one-digit months, a dangling "T" or "."
    // and a tenth fraction digit are errors, as are dates that do not exist.
    const char* bad[] = {"",
                         "now",
                         "2024-5-1",
                         " 2024-05-01",
                         "2024-05-01 ",
                         "2024-13-01",
                         "2024-02-30",
                         "2024-05-01T24:00",
                         "2024-05-01T12:60",
                         "2024-05-01T12:00:00.",
                         "2024-05-01T12:00:00.1234567890",
                         "2024-05-01T",
                         "2024-05-01T12:00+25:00",
                         "2024-05-01x",
                         "10000-01-01",
                         "0000-01-01"};
    for (const char* b : bad) EXPECT_THROW(parse_timestamp(b), ValueError) << b;
    // without an offset, the given default applies
    EXPECT_EQ(parse_timestamp("2024-05-01T12:00", 3600).us(), utc(2024, 5, 1, 11).us());
}

TEST_F(TimeTest, LocalTimestampsAndTheTimestampOption) {
    DateTime t = parse_local_timestamp("2024-05-01T12:00");
    EXPECT_EQ(t.us(), utc(2024, 5, 1, 10).us());
    EXPECT_EQ(t.offset(), 7200);
    EXPECT_EQ(parse_local_timestamp("2024-05-01T12:00Z").us(), utc(2024, 5, 1, 12).us());

    // --timestamp: a file's modification time in UTC, else a local time text
    {
        testsupport::TempFile file;
        // The first entry is the access time and the second the modification time. The quarter
        // second shows up as 250000 microseconds below.
        struct timespec times[2] = {{1700000000, 250000000}, {1700000000, 250000000}};
        ASSERT_EQ(futimens(file.fd(), times), 0);
        DateTime ft = timestamp(file.path());
        EXPECT_EQ(ft.us(), 1700000000 * S + 250000);
        EXPECT_EQ(ft.offset(), 0);
    }
    // This relies on no file of that name existing in the working directory, since an existing
    // path would be read for its modification time.
    EXPECT_EQ(timestamp("2024-05-01T12:00").us(), utc(2024, 5, 1, 10).us());
    EXPECT_THROW(timestamp("/no/such/file"), ValueError);
}

TEST_F(TimeTest, ClampingStoredTimes) {
    EXPECT_EQ(safe_ns(-5), 0);
    EXPECT_EQ(safe_ns(5), 5);
    EXPECT_EQ(safe_ns(INT64_MAX), MAX_NS);
    EXPECT_EQ(safe_s(-1), 0);
    EXPECT_EQ(safe_s(int64_t{1} << 40), MAX_S);
    // The limit lies two days (172800 seconds) below the largest signed 32-bit second count.
    EXPECT_EQ(MAX_S, (int64_t{1} << 31) - 1 - 172800);
    // a time beyond 2038 becomes MAX_NS; microseconds survive
    EXPECT_EQ(safe_timestamp(4102444800LL * 1000000000).seconds(), MAX_S);
    // Nanoseconds are cut, not rounded, to microseconds: 1500 becomes 1.
    EXPECT_EQ(safe_timestamp(1500).us(), 1);
}

// Units that are zero are left out, but the seconds stay even at zero. 90061.5 splits into 86400 +
// 3600 + 60 + 1.5. Rounding happens after the split, so 59.9996 prints as "60.000 seconds" and
// does not carry into a minute.
TEST_F(TimeTest, FormatTimedelta) {
    const struct {
        double seconds;
        const char* expected;
    } cases[] = {
        {90061.5, "1 days 1 hours 1 minutes 1.500 seconds"},
        {3605, "1 hours 5.000 seconds"},
        {0, "0.000 seconds"},
        {59.9996, "60.000 seconds"},
        {86400 * 3, "3 days 0.000 seconds"},
        {125.25, "2 minutes 5.250 seconds"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_timedelta(c.seconds), c.expected) << c.seconds;
}

// Units are case-sensitive: "m" is months and "M" is minutes. Years keep the time of day and
// months reset it to midnight. Both shorten the day to fit the target month, so one month before
// March 31, 2024 is February 29. The smaller units are plain durations: 36 hours before 10:20 on
// the 31st is 22:20 on the 29th.
TEST_F(TimeTest, RelativeOffsets) {
    const DateTime from = utc(2024, 3, 31, 10, 20, 30, 5);
    const struct {
        const char* marker;
        DateTime from;
        bool earlier;
        DateTime expected;
    } cases[] = {
        {"1y", utc(2028, 2, 29, 13, 14, 15), true, utc(2027, 2, 28, 13, 14, 15)},
        {"4y", utc(2028, 2, 29, 13, 14, 15), false, utc(2032, 2, 29, 13, 14, 15)},
        {"1m", from, true, utc(2024, 2, 29)},
        {"13m", from, false, utc(2025, 4, 30)},
        {"3m", utc(2024, 1, 15, 8), true, utc(2023, 10, 15)},
        {"2w", from, true, utc(2024, 3, 17, 10, 20, 30, 5)},
        {"7d", from, false, utc(2024, 4, 7, 10, 20, 30, 5)},
        {"36H", from, true, utc(2024, 3, 29, 22, 20, 30, 5)},
        {"90M", from, false, utc(2024, 3, 31, 11, 50, 30, 5)},
        {"45S", from, true, utc(2024, 3, 31, 10, 19, 45, 5)},
        {"0d", from, true, from},
        // the first digits that a unit follows count, wherever they are
        {"last 12x 3d or so", from, true, utc(2024, 3, 28, 10, 20, 30, 5)},
    };
    for (const auto& c : cases) {
        DateTime r = calculate_relative_offset(c.marker, c.from, c.earlier);
        // Comparing ISO texts checks the offset as well as the instant.
        EXPECT_EQ(r.isoformat(), c.expected.isoformat()) << c.marker;
    }
    // months keep the zone of the time they start from
    DateTime local = utc(2024, 3, 31, 10).to_local();
    EXPECT_EQ(calculate_relative_offset("1m", local, true).isoformat(), "2024-02-29T00:00:00.000000+02:00");

    // The unit must follow the digits directly, so "1 d" and "y1" fail, and the message repeats
    // the marker unchanged.
    for (const char* bad : {"", "d", "1x", "y1", "-", "1 d"}) {
        EXPECT_TRUE(testsupport::throws<ValueError>(
            [&] { calculate_relative_offset(bad, from); },
            [&](const ValueError& e) {
                EXPECT_EQ(std::string(e.what()), "Invalid relative ts offset format: " + std::string(bad));
            })) << "no error for " << bad;
    }
    // The first number does not fit in 64 bits. Others parse but leave the supported years: 120000
    // months is 10000 years, far before year 1.
    for (const char* huge : {"99999999999999999999d", "9999y", "120000m", "3000000d", "99999999S"})
        EXPECT_THROW(calculate_relative_offset(huge, from, true), ValueError) << huge;
}

TEST_F(TimeTest, RelativeOffsetDefaultsToNow) {
    FakeClock clock(utc(2024, 5, 1, 10).us());
    // Declared after clock, so it is destroyed first and does not outlive the clock it was given.
    ScopedClock use_clock(clock);
    EXPECT_EQ(archive_ts_now().us(), utc(2024, 5, 1, 10).us());
    // With no starting time given, the offset is counted from the fake clock's time.
    EXPECT_EQ(calculate_relative_offset("1d", std::nullopt, true).us(), utc(2024, 4, 30, 10).us());
}

}  // namespace
}  // namespace vesk
