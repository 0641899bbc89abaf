// Times: an aware point in time (UTC inside, local time on screen, ISO 8601 in
// JSON), parsing of ISO 8601 texts, clamping of stored times, durations and
// relative time markers ("7d", "1m").
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/helpers/json.h"
#include "vesk/helpers/textfmt.h"

namespace vesk {

// Times stored in items are clamped to 0 .. MAX_NS: 2^31 - 1 seconds minus two
// days, so that every clamped time survives a later time-zone shift.
inline constexpr int64_t MAX_S = 2147310847;
inline constexpr int64_t MAX_NS = MAX_S * 1000000000LL;

// The fields of a time in the zone it is shown in.
struct CivilTime {
    int year = 1970, month = 1, day = 1;
    int hour = 0, minute = 0, second = 0, microsecond = 0;
    int weekday = 3;  // 0 Monday .. 6 Sunday
    int yearday = 1;  // 1 .. 366
};

// An aware time with microsecond resolution: an instant (microseconds since the
// epoch) and the fixed UTC offset of the zone it is shown in. Its civil fields
// stay within the years 1 to 9999; every operation that would leave them
// throws ValueError. Comparison looks at the instant only.
class DateTime {
public:
    // The epoch, in UTC.
    DateTime() = default;

    static DateTime from_us(int64_t us, int offset_s = 0);
    static DateTime from_s(int64_t s, int offset_s = 0) { return from_us(checked_mul(s, 1000000), offset_s); }
    // Nanoseconds are cut to whole microseconds (towards the past).
    static DateTime from_ns(int64_t ns, int offset_s = 0);
    // Civil fields in the zone `offset_s` seconds east of UTC; ValueError for
    // a field out of range (month 13, 30 February, hour 24, ...).
    static DateTime from_civil(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                               int microsecond = 0, int offset_s = 0);
    // Civil fields taken as local time; the result carries the local offset
    // in force then.
    static DateTime from_local_civil(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                                     int microsecond = 0);

    int64_t us() const { return us_; }
    int64_t ns() const { return us_ * 1000; }
    // Whole seconds since the epoch (rounded towards the past).
    int64_t seconds() const;
    // Seconds east of UTC.
    int offset() const { return offset_; }

    // The same instant in UTC, in the local time zone (UTC where the local
    // civil time would leave the years 1 to 9999), or at a given offset.
    DateTime to_utc() const { return with_offset(0); }
    DateTime to_local() const;
    DateTime with_offset(int offset_s) const { return from_us(us_, offset_s); }
    // The same instant moved by a number of microseconds.
    DateTime plus_us(int64_t delta) const;

    CivilTime civil() const;
    // strftime in the C locale, with Python's additions: %f microseconds
    // (6 digits), %z the offset (+0200), %:z (+02:00), %Z the zone's name.
    std::string strftime(std::string_view fmt) const;
    // 2024-05-01T12:00:00.000000+02:00; without microseconds and/or offset on
    // request.
    std::string isoformat(bool with_us = true, bool with_offset = true) const;

    auto operator<=>(const DateTime& o) const { return us_ <=> o.us_; }
    bool operator==(const DateTime& o) const { return us_ == o.us_; }

private:
    DateTime(int64_t us, int offset) : us_(us), offset_(offset) {}
    static int64_t checked_mul(int64_t a, int64_t b);
    int64_t us_ = 0;
    int offset_ = 0;
};

// The local zone's offset (seconds east of UTC) at an instant.
int local_utc_offset(int64_t seconds);

// The current time in UTC by clock() (the time archives are stamped with).
DateTime archive_ts_now();
// The current time in the local zone.
DateTime local_now();

// ISO 8601 date and time: YYYY-MM-DD, optionally followed by "T" or a blank and
// HH[:MM[:SS[.fraction]]], optionally followed by "Z" or an offset (+HH,
// +HH:MM, +HHMM, +HH:MM:SS). A text without an offset is taken to be at
// `default_offset` seconds east of UTC. Anything else throws ValueError.
DateTime parse_timestamp(std::string_view text, int default_offset = 0);
// The same, but a text without an offset is local time.
DateTime parse_local_timestamp(std::string_view text);
// The type of the --timestamp option: the modification time (clamped, UTC) of
// the file that the text names, else parse_local_timestamp(text).
DateTime timestamp(std::string_view text);

// Clamp to 0 .. MAX_S and 0 .. MAX_NS.
int64_t safe_s(int64_t seconds);
int64_t safe_ns(int64_t nanoseconds);
// The clamped nanoseconds as a UTC time (microsecond resolution).
DateTime safe_timestamp(int64_t nanoseconds);

// The time in the local zone formatted by a strftime spec, by default
// "%a, %Y-%m-%d %H:%M:%S %z" (Wed, 2024-05-01 12:00:00 +0200).
std::string format_time(const DateTime& ts, std::string_view format_spec = {});
inline constexpr std::string_view DEFAULT_TIME_FORMAT = "%a, %Y-%m-%d %H:%M:%S %z";

// A duration in words: "1 days 1 hours 1 minutes 1.500 seconds"; parts that are
// zero are left out, the seconds always shown.
std::string format_timedelta(double seconds);

// A relative time marker such as "7d", "2m", "1y", "12H", "30M", "10S", "3w"
// applied to `from_ts` (default: now), forwards or with `earlier` backwards.
// Years keep date and time (29 February becomes the 28th); months go to
// midnight of the same day of the target month (or its last day). A text
// without a marker, or one that leaves the years 1 to 9999, throws ValueError.
DateTime calculate_relative_offset(std::string_view marker, std::optional<DateTime> from_ts = std::nullopt,
                                   bool earlier = false);

// A time for output: formatted with a spec it gives format_time (local time);
// as text and in JSON it is ISO 8601 in local time with microseconds and
// offset. In templates, "{mtime}" and "{mtime:%Y}" go through format_time.
class OutputTimestamp {
public:
    explicit OutputTimestamp(DateTime ts) : ts_(ts) {}
    const DateTime& ts() const { return ts_; }
    std::string format(std::string_view spec) const { return format_time(ts_, spec); }
    std::string isoformat() const { return ts_.to_local().isoformat(); }
    std::string str() const { return isoformat(); }
    Json to_json() const { return Json(isoformat()); }
    FmtArg to_fmtarg() const;

private:
    DateTime ts_;
};

}  // namespace vesk
