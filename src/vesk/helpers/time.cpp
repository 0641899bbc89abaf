/*
 * Converts between instants and their written forms: civil fields, ISO text, strftime text,
 * relative markers and durations. An instant is a count of microseconds since 1970 in UTC plus an
 * offset in seconds that only changes how it is shown. Parsers collect fields and pass them to
 * from_civil or from_local_civil, which end in from_us, where the range of years 1 to 9999 is
 * enforced. Output goes the other way, through civil(), which adds the offset and splits the sum
 * into fields. The rules of the local zone come from the C library, and the present time from
 * current_clock().
 */
#include "vesk/helpers/time.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <locale.h>

#include "vesk/helpers/clock.h"
#include "vesk/helpers/errors.h"

namespace vesk {

namespace {

constexpr int64_t US_PER_S = 1000000;
constexpr int64_t US_PER_DAY = 86400 * US_PER_S;
// Offsets stay strictly within a day; the largest that parse_iso accepts, 23:59:59, is exactly
// these 86399 seconds.
constexpr int MAX_OFFSET = 86400 - 1;

// C++ division rounds toward zero, which would put times before 1970 into the wrong second or day.
// Here -1 / 1000000 gives -1, and floor_mod gives 999999. b must not be zero.
int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
    return q;
}
int64_t floor_mod(int64_t a, int64_t b) { return a - floor_div(a, b) * b; }

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so the leap day comes last and does not shift the months
    // before it. January and February belong to the year before.
    y -= m <= 2;
    const int64_t era = floor_div(y, 400);
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // March is month 0. For m > 2 the -3 wraps as an unsigned number and the sum wraps back to m -
    // 3. January 1 is month 10: (1530 + 2) / 5 = 306 days after March 1.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 moves day 0 from 0000-03-01 to 1970-01-01.
    // For that date era is 4 and doe 135080: 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of days_from_civil, with the same eras and March-based years; floor_div keeps doe
// within 0 to 146096 for days before the first era as well.
void civil_from_days(int64_t z, int& y, int& m, int& d) {
    z += 719468;
    const int64_t era = floor_div(z, 146097);
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Taking the leap days out first makes the division by 365 exact at year ends. The last term
    // serves the final day of an era: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000
    // would give 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yy + (m <= 2));
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int days_in_month(int y, int m) {
    static const int dim[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // m must be 1 to 12, as it indexes the table; callers check or compute it so before they call.
    return m == 2 && is_leap(y) ? 29 : dim[m - 1];
}

// The first and last microsecond that civil fields can show: 0001-01-01 and
// 9999-12-31T23:59:59.999999.
const int64_t MIN_LOCAL_US = days_from_civil(1, 1, 1) * US_PER_DAY;
// Both limits apply to the instant plus its offset, so whether an instant near the edge is
// accepted depends on the offset it is shown with.
const int64_t MAX_LOCAL_US = (days_from_civil(9999, 12, 31) + 1) * US_PER_DAY - 1;

int64_t now_us() { return current_clock().wall_us(); }

// Created once, on first use, and kept for the life of the process. Formatting with it keeps month
// and day names independent of the locale set by the environment.
locale_t c_locale() {
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return loc;
}

std::string two(int v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02d", v);
    return b;
}

// +HHMM (or +HH:MM), with seconds when the offset has them.
std::string offset_text(int offset, bool colon) {
    std::string out(1, offset < 0 ? '-' : '+');
    // The sign is taken off first so that the divisions work on a positive number: -12600 becomes
    // 12600 and prints as -0330, or -03:30 with a colon.
    int a = offset < 0 ? -offset : offset;
    out += two(a / 3600);
    if (colon) out += ':';
    out += two(a / 60 % 60);
    if (a % 60) {
        if (colon) out += ':';
        out += two(a % 60);
    }
    return out;
}

std::string zone_name(const DateTime& dt) {
    if (dt.offset() == 0) return "UTC";
    time_t t = static_cast<time_t>(dt.seconds());
    struct tm tm;
    // The local zone's abbreviation is used only if that zone has the same offset at this very
    // instant. Otherwise the name would be misleading, and a form such as UTC+05:30 is given.
    if (localtime_r(&t, &tm) && tm.tm_gmtoff == dt.offset() && tm.tm_zone) return tm.tm_zone;
    return "UTC" + offset_text(dt.offset(), true);
}

[[noreturn]] void invalid_iso(std::string_view text) {
    throw ValueError("Invalid isoformat string: " + repr_text(text));
}

}  // namespace

// ---------------------------------------------------------------- DateTime

int64_t DateTime::checked_mul(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_mul_overflow(a, b, &r)) throw ValueError("time out of range");
    return r;
}

DateTime DateTime::from_us(int64_t us, int offset_s) {
    if (offset_s < -MAX_OFFSET || offset_s > MAX_OFFSET)
        throw ValueError("offset must be strictly between -24 hours and 24 hours");
    int64_t local;
    // The overflow test comes first, because after an overflow local holds a wrapped value that
    // could pass the range test.
    if (__builtin_add_overflow(us, static_cast<int64_t>(offset_s) * US_PER_S, &local) || local < MIN_LOCAL_US ||
        local > MAX_LOCAL_US)
        throw ValueError("year is out of range");
    return DateTime(us, offset_s);
}

// Rounds down, so -1 ns becomes -1 us and not 0, which keeps the order of times around 1970.
DateTime DateTime::from_ns(int64_t ns, int offset_s) { return from_us(floor_div(ns, 1000), offset_s); }

DateTime DateTime::from_civil(int year, int month, int day, int hour, int minute, int second, int microsecond,
                              int offset_s) {
    if (year < 1 || year > 9999) throw ValueError("year " + std::to_string(year) + " is out of range");
    // The month has to be checked before the day, since days_in_month uses it as an index. A leap
    // second, written as 60, is refused below.
    if (month < 1 || month > 12) throw ValueError("month must be in 1..12");
    if (day < 1 || day > days_in_month(year, month)) throw ValueError("day is out of range for month");
    if (hour < 0 || hour > 23) throw ValueError("hour must be in 0..23");
    if (minute < 0 || minute > 59) throw ValueError("minute must be in 0..59");
    if (second < 0 || second > 59) throw ValueError("second must be in 0..59");
    if (microsecond < 0 || microsecond > 999999) throw ValueError("microsecond must be in 0..999999");
    int64_t local = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * US_PER_DAY +
                    ((hour * 60 + minute) * 60 + second) * US_PER_S + microsecond;
    // The fields are local time, so the offset is subtracted to get UTC: 01:00 on 1970-01-01 at
    // offset 3600 is instant 0. from_us checks the offset itself and adds it again for its range
    // test.
    return from_us(local - static_cast<int64_t>(offset_s) * US_PER_S, offset_s);
}

DateTime DateTime::from_local_civil(int year, int month, int day, int hour, int minute, int second,
                                    int microsecond) {
    // Validate the fields first, then let the C library find the offset that
    // was in force (mktime takes the local zone's rules, DST included).
    from_civil(year, month, day, hour, minute, second, microsecond, 0);
    struct tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // A negative value makes mktime find out by itself whether daylight saving time applies.
    tm.tm_isdst = -1;
    errno = 0;
    time_t t = mktime(&tm);
    // -1 is also the valid result for one second before 1970, so errno, cleared before the call,
    // tells a failure from it.
    if (t == static_cast<time_t>(-1) && errno != 0) throw ValueError("local time out of range");
    // mktime has filled in the offset in force at the instant it found. The microseconds are added
    // separately because struct tm has no field for them.
    int offset = static_cast<int>(tm.tm_gmtoff);
    return from_us(static_cast<int64_t>(t) * US_PER_S + microsecond, offset);
}

int64_t DateTime::seconds() const { return floor_div(us_, US_PER_S); }

// The instant stays the same; only the offset is looked up anew for that moment, so summer and
// winter times get different ones.
DateTime DateTime::to_local() const {
    // At the very edges of the range (a time read from a damaged repository,
    // say) the local civil time may not exist; showing UTC then beats failing.
    int off = local_utc_offset(seconds());
    int64_t local = us_ + static_cast<int64_t>(off) * US_PER_S;
    if (local < MIN_LOCAL_US || local > MAX_LOCAL_US) return DateTime(us_, 0);
    return DateTime(us_, off);
}

DateTime DateTime::plus_us(int64_t delta) const {
    int64_t r;
    if (__builtin_add_overflow(us_, delta, &r)) throw ValueError("date value out of range");
    // The offset is kept, so adding a day across a change to or from daylight saving time moves
    // exactly 24 hours.
    return from_us(r, offset_);
}

CivilTime DateTime::civil() const {
    int64_t local = us_ + static_cast<int64_t>(offset_) * US_PER_S;
    int64_t days = floor_div(local, US_PER_DAY);
    // Flooring the days leaves a rest that is never negative. For us_ = -1 at offset 0, days is -1
    // and rest 86399999999, which reads as 1969-12-31T23:59:59.999999.
    int64_t rest = local - days * US_PER_DAY;
    CivilTime c;
    civil_from_days(days, c.year, c.month, c.day);
    c.microsecond = static_cast<int>(rest % US_PER_S);
    int64_t secs = rest / US_PER_S;
    c.second = static_cast<int>(secs % 60);
    c.minute = static_cast<int>(secs / 60 % 60);
    c.hour = static_cast<int>(secs / 3600);
    // Monday is 0: day 0 gives 3, Thursday, and floor_mod keeps earlier days within 0 to 6.
    c.weekday = static_cast<int>(floor_mod(days + 3, 7));  // 1970-01-01 was a Thursday
    c.yearday = static_cast<int>(days - days_from_civil(c.year, 1, 1) + 1);
    return c;
}

// Walks the format once. Directives that depend on microseconds, the offset or the zone name are
// written here from this object's own values; the others go to the C library one at a time.
std::string DateTime::strftime(std::string_view fmt) const {
    CivilTime c = civil();
    std::string zone = zone_name(*this);
    struct tm tm{};
    tm.tm_year = c.year - 1900;
    tm.tm_mon = c.month - 1;
    tm.tm_mday = c.day;
    tm.tm_hour = c.hour;
    tm.tm_min = c.minute;
    tm.tm_sec = c.second;
    // struct tm counts from Sunday, civil() from Monday: Monday 0 becomes 1 and Sunday 6 becomes
    // 0. The day of the year likewise goes from a count that starts at 1 to one that starts at 0.
    tm.tm_wday = (c.weekday + 1) % 7;
    tm.tm_yday = c.yearday - 1;
    tm.tm_isdst = -1;
    tm.tm_gmtoff = offset_;
    // tm only borrows this pointer, so zone has to live until the last strftime_l call.
    tm.tm_zone = zone.c_str();

    std::string out;
    out.reserve(fmt.size() + 16);
    size_t i = 0;
    while (i < fmt.size()) {
        char ch = fmt[i];
        // A lone "%" at the very end has no directive letter and is copied.
        if (ch != '%' || i + 1 >= fmt.size()) {
            out.push_back(ch);
            i++;
            continue;
        }
        char n = fmt[i + 1];
        if (n == '%') {
            out.push_back('%');
            i += 2;
            continue;
        }
        if (n == 'f') {
            char b[16];
            std::snprintf(b, sizeof b, "%06d", c.microsecond);
            out += b;
            i += 2;
            continue;
        }
        if (n == 'z') {
            // offset_text also writes the seconds of an offset, which the C library's %z has no
            // room for.
            out += offset_text(offset_, false);
            i += 2;
            continue;
        }
        if (n == ':' && i + 2 < fmt.size() && fmt[i + 2] == 'z') {
            out += offset_text(offset_, true);
            i += 3;
            continue;
        }
        if (n == 'Z') {
            out += zone;
            i += 2;
            continue;
        }
        // One directive of the C library: flags, a width of at most three
        // digits, an E or O modifier and the conversion letter. Each goes to
        // strftime alone into a bounded buffer, so no spec can make it write
        // without limit; anything else is copied as it stands.
        size_t j = i + 1;
        while (j < fmt.size() && fmt[j] != '\0' && std::strchr("-_0^#", fmt[j])) j++;
        // A fourth digit ends the width and is no letter, so "%1234d" fails the test below and
        // comes out unchanged.
        size_t wstart = j;
        while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9' && j - wstart < 3) j++;
        if (j < fmt.size() && (fmt[j] == 'E' || fmt[j] == 'O')) j++;
        if (j >= fmt.size() || !std::isalpha(static_cast<unsigned char>(fmt[j]))) {
            out.push_back('%');
            // Only the "%" is consumed; the characters behind it are scanned again as ordinary
            // text and may begin a directive of their own.
            i++;
            continue;
        }
        std::string directive(fmt.substr(i, j + 1 - i));
        char buf[1100];
        // The length is used instead of a terminator: 0 means an empty or too long result, after
        // which the contents of buf are unspecified and nothing is appended.
        size_t len = strftime_l(buf, sizeof buf, directive.c_str(), &tm, c_locale());
        out.append(buf, len);
        i = j + 1;
    }
    return out;
}

std::string DateTime::isoformat(bool with_us, bool with_offset) const {
    CivilTime c = civil();
    char b[64];
    // Fixed widths let parse_iso read the text back. When the offset is left out, the reader has
    // to know which one to assume.
    std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
    std::string out = b;
    if (with_us) {
        std::snprintf(b, sizeof b, ".%06d", c.microsecond);
        out += b;
    }
    if (with_offset) out += offset_text(offset_, true);
    return out;
}

int local_utc_offset(int64_t seconds) {
    time_t t = static_cast<time_t>(seconds);
    struct tm tm;
    if (!localtime_r(&t, &tm)) return 0;
    return static_cast<int>(tm.tm_gmtoff);
}

DateTime archive_ts_now() { return DateTime::from_us(now_us(), 0); }

DateTime local_now() { return archive_ts_now().to_local(); }


// ---------------------------------------------------------------- parsing

namespace {

struct Cursor {
    std::string_view t;
    size_t i = 0;
    bool at_end() const { return i >= t.size(); }
    bool peek(char c) const { return i < t.size() && t[i] == c; }
    bool take(char c) {
        if (!peek(c)) return false;
        i++;
        return true;
    }
    // All or nothing: on failure neither i nor out has changed. Exactly n digits are taken, so a
    // further digit is left for the caller to deal with.
    bool digits(size_t n, int& out) {
        if (i + n > t.size()) return false;
        int v = 0;
        for (size_t k = 0; k < n; k++) {
            char c = t[i + k];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        out = v;
        i += n;
        return true;
    }
    bool is_digit() const { return i < t.size() && t[i] >= '0' && t[i] <= '9'; }
};

// Checks the shape of the text here and leaves the ranges of date and time to the DateTime
// factories. A date alone means midnight. An offset in the text wins over default_offset; with
// neither, the fields are read as local time.
DateTime parse_iso(std::string_view text, std::optional<int> default_offset) {
    Cursor c{text};
    int y, mo, d, h = 0, mi = 0, s = 0, us = 0;
    if (!c.digits(4, y) || !c.take('-') || !c.digits(2, mo) || !c.take('-') || !c.digits(2, d)) invalid_iso(text);
    std::optional<int> offset;
    if (!c.at_end()) {
        if (!c.take('T') && !c.take(' ')) invalid_iso(text);
        if (!c.digits(2, h)) invalid_iso(text);
        if (c.take(':')) {
            if (!c.digits(2, mi)) invalid_iso(text);
            if (c.take(':')) {
                if (!c.digits(2, s)) invalid_iso(text);
                if (c.peek('.') || c.peek(',')) {
                    c.i++;
                    size_t n = 0;
                    int frac = 0;
                    while (c.is_digit()) {
                        // Digits after the sixth are counted but dropped, so .123456789 gives
                        // 123456 without rounding and frac cannot overflow.
                        if (n < 6) frac = frac * 10 + (c.t[c.i] - '0');
                        n++;
                        c.i++;
                    }
                    if (n == 0 || n > 9) invalid_iso(text);
                    // Short fractions are scaled up to microseconds: .5 is read as 5 and
                    // multiplied by ten five times, giving 500000.
                    for (size_t k = n; k < 6; k++) frac *= 10;
                    us = frac;
                }
            }
        }
        if (c.take('Z')) {
            // Set to 0 rather than left empty, since an empty offset would bring in the default or
            // the local zone.
            offset = 0;
        } else if (c.peek('+') || c.peek('-')) {
            int sign = c.t[c.i] == '-' ? -1 : 1;
            c.i++;
            int oh, om = 0, os = 0;
            if (!c.digits(2, oh)) invalid_iso(text);
            if (c.take(':')) {
                if (!c.digits(2, om)) invalid_iso(text);
                if (c.take(':') && !c.digits(2, os)) invalid_iso(text);
            } else if (c.is_digit()) {
                if (!c.digits(2, om)) invalid_iso(text);
            }
            if (oh > 23 || om > 59 || os > 59) invalid_iso(text);
            // The sign covers all parts: -03:30 is -(10800 + 1800) = -12600.
            offset = sign * (oh * 3600 + om * 60 + os);
        }
        if (!c.at_end()) invalid_iso(text);
    }
    try {
        if (offset) return DateTime::from_civil(y, mo, d, h, mi, s, us, *offset);
        if (default_offset) return DateTime::from_civil(y, mo, d, h, mi, s, us, *default_offset);
        return DateTime::from_local_civil(y, mo, d, h, mi, s, us);
    } catch (const ValueError& e) {
        // The factories' messages name just the bad field, so the whole text is added to them.
        throw ValueError("Invalid isoformat string: " + repr_text(text) + " (" + e.what() + ")");
    }
}

}  // namespace

DateTime parse_timestamp(std::string_view text, int default_offset) { return parse_iso(text, default_offset); }

DateTime parse_local_timestamp(std::string_view text) { return parse_iso(text, std::nullopt); }

DateTime timestamp(std::string_view text) {
    std::string path(text);
    struct stat st;
    // An existing path wins over a date, so a file named like a timestamp yields its modification
    // time. If stat fails for whatever reason, the text is parsed as a time.
    if (!path.empty() && ::stat(path.c_str(), &st) == 0) {
        int64_t s = static_cast<int64_t>(st.st_mtim.tv_sec);
        int64_t us = st.st_mtim.tv_nsec / 1000;
        if (s > MAX_S) {
            s = MAX_S;
            // The fraction is dropped with the clamp; otherwise the result would still lie past
            // MAX_S.
            us = 0;
        } else if (s < 0) {
            s = 0;
            us = 0;
        }
        return DateTime::from_us(s * US_PER_S + us, 0);
    }
    return parse_local_timestamp(text);
}

int64_t safe_s(int64_t seconds) { return seconds < 0 ? 0 : seconds > MAX_S ? MAX_S : seconds; }
int64_t safe_ns(int64_t ns) { return ns < 0 ? 0 : ns > MAX_NS ? MAX_NS : ns; }
// Out-of-range times are moved to the nearest limit, 0 or MAX_NS, instead of throwing.
DateTime safe_timestamp(int64_t ns) { return DateTime::from_ns(safe_ns(ns), 0); }

// ---------------------------------------------------------------- output

std::string format_time(const DateTime& ts, std::string_view format_spec) {
    return ts.to_local().strftime(format_spec.empty() ? DEFAULT_TIME_FORMAT : format_spec);
}

std::string format_timedelta(double ts) {
    // Infinity and NaN have no whole minutes or days to split off, so they are printed as they
    // are.
    if (!std::isfinite(ts)) return percent_format("%.3f seconds", {ts});
    double s = std::fmod(ts, 60.0);
    // fmod keeps the sign of ts, while the larger units are floored. Hence -1 prints as -1 days 23
    // hours 59 minutes 59.000 seconds.
    if (s < 0) s += 60.0;
    auto whole = [&](double unit, int64_t mod) {
        double q = std::floor(ts / unit);
        // Converting a double beyond the range of int64_t is undefined, so such a unit counts as 0
        // and is left out.
        if (q > 9e18 || q < -9e18) return int64_t{0};
        int64_t v = static_cast<int64_t>(q);
        return mod ? floor_mod(v, mod) : v;
    };
    // For 3725.5 the minutes are 62 mod 60 = 2 and the hours 1, giving 1 hours 2 minutes 5.500
    // seconds. Days have mod 0 and so do not wrap.
    int64_t m = whole(60, 60), h = whole(3600, 24), d = whole(86400, 0);
    std::string txt = percent_format("%.3f seconds", {s});
    if (m) txt = std::to_string(m) + " minutes " + txt;
    if (h) txt = std::to_string(h) + " hours " + txt;
    if (d) txt = std::to_string(d) + " days " + txt;
    return txt;
}

DateTime calculate_relative_offset(std::string_view marker, std::optional<DateTime> from_ts, bool earlier) {
    // Case matters: m is months and M is minutes.
    static constexpr std::string_view units = "ymwdHMS";
    auto invalid = [&]() -> ValueError {
        return ValueError("Invalid relative ts offset format: " + std::string(marker));
    };
    // The first run of digits that is directly followed by a unit letter.
    size_t start = std::string_view::npos, end = 0;
    // Text around the match is ignored, and a run without a unit is passed over: "12x3d" is read
    // as 3 days.
    for (size_t p = 0; p < marker.size(); p++) {
        if (marker[p] < '0' || marker[p] > '9') continue;
        size_t q = p;
        while (q < marker.size() && marker[q] >= '0' && marker[q] <= '9') q++;
        if (q < marker.size() && units.find(marker[q]) != std::string_view::npos) {
            start = p;
            end = q;
            break;
        }
    }
    if (start == std::string_view::npos) throw invalid();
    // Leading zeros aside, no count of any unit with more than 7 digits keeps
    // the result within the years 1 to 9999.
    size_t first = start;
    while (first + 1 < end && marker[first] == '0') first++;
    // Seven digits also keep the products below within int64_t: 9999999 weeks are about 6.05e18
    // microseconds, under the limit of about 9.22e18.
    if (end - first > 7) throw ValueError("Relative ts offset out of range: " + std::string(marker));
    int64_t n = 0;
    for (size_t k = first; k < end; k++) n = n * 10 + (marker[k] - '0');
    if (earlier) n = -n;
    char unit = marker[end];
    DateTime from = from_ts ? *from_ts : archive_ts_now();
    try {
        switch (unit) {
            case 'y': {
                CivilTime c = from.civil();
                int64_t y = c.year + n;
                if (y < 1 || y > 9999) throw ValueError("year is out of range");
                int yy = static_cast<int>(y);
                // A day the target year lacks becomes the month's last: 2024-02-29 plus one year
                // is 2025-02-28. The time of day is kept.
                int day = std::min(c.day, days_in_month(yy, c.month));
                return DateTime::from_civil(yy, c.month, day, c.hour, c.minute, c.second, c.microsecond,
                                            from.offset());
            }
            case 'm': {
                CivilTime c = from.civil();
                // Months are counted from year 0, starting at 0, so years carry by themselves.
                // 2024-01 less 2 months is 24288 - 2 = 24286, which is year 2023, remainder 10,
                // November.
                int64_t total = int64_t{c.year} * 12 + c.month - 1 + n;
                int64_t y = floor_div(total, 12);
                int mo = static_cast<int>(floor_mod(total, 12)) + 1;
                if (y < 1 || y > 9999) throw ValueError("year is out of range");
                int yy = static_cast<int>(y);
                int day = std::min(c.day, days_in_month(yy, mo));
                // A step in months lands at midnight of the day, unlike the other units, which
                // keep the time of day or move it by the exact amount.
                return DateTime::from_civil(yy, mo, day, 0, 0, 0, 0, from.offset());
            }
            case 'w': return from.plus_us(n * 7 * US_PER_DAY);
            case 'd': return from.plus_us(n * US_PER_DAY);
            case 'H': return from.plus_us(n * 3600 * US_PER_S);
            case 'M': return from.plus_us(n * 60 * US_PER_S);
            // Only S is left here, because the scan accepts no letter outside units.
            default: return from.plus_us(n * US_PER_S);
        }
    } catch (const ValueError&) {
        throw ValueError("Relative ts offset out of range: " + std::string(marker));
    }
}

FmtArg OutputTimestamp::to_fmtarg() const {
    // The lambdas hold a copy, so the FmtArg may outlive this object. Conversion to local time
    // happens when the value is formatted, with the zone rules of that moment.
    DateTime ts = ts_;
    return FmtArg::make_custom([ts](std::string_view spec) { return format_time(ts, spec); },
                               [ts] { return "OutputTimestamp(" + repr_text(ts.to_local().isoformat()) + ")"; },
                               [ts] { return ts.to_local().isoformat(); });
}

}  // namespace vesk
