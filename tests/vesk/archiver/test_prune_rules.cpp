// The retention rules of prune, in a time zone with daylight saving time so
// that periods are seen to be local: which candidates are kept, by which
// rule and with which number, and which are pruned.
#include "vesk/archiver/prune_rules.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vesk/helpers/time.h"

namespace vesk::archiver {
namespace {

// Central European time without the zone database: +01:00, and +02:00 from
// the last Sunday of March to the last Sunday of October.
constexpr const char* ZONE = "CET-1CEST,M3.5.0,M10.5.0/3";

// Pins the process's TZ variable to ZONE while a test runs, because periods are cut in local time
// and the expected outcomes hold in that zone; the former value comes back afterwards.
class PruneRules : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = getenv("TZ");
        // The text is copied because getenv returns a pointer into the environment, which the
        // following setenv may overwrite. Without a TZ the optional stays empty, which is not the
        // same as an empty text.
        if (tz) saved_tz_ = tz;
        setenv("TZ", ZONE, 1);
        // Some time functions, localtime_r among them, need not look at TZ again by themselves, so
        // the C library is told to reread it.
        tzset();
    }
    void TearDown() override {
        if (saved_tz_)
            setenv("TZ", saved_tz_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> saved_tz_;
};

// Texts with an offset are taken as they are, others as local time.
DateTime at(const std::string& text) {
    // The search for '+' starts at index 10, just behind a date such as 2024-05-01. So
    // "2024-05-01T22:30:00Z" is an instant in UTC, while "2024-05-01T12:00" has neither mark and
    // is noon in ZONE, 10:00 UTC in summer.
    const bool has_offset = text.ends_with("Z") || text.find('+', 10) != std::string::npos;
    return has_offset ? parse_timestamp(text) : parse_local_timestamp(text);
}

ArchiveInfo archive(size_t n, const std::string& time, std::vector<std::string> tags = {}) {
    ArchiveInfo a;
    a.name = "series";
    // The id is 31 zero bytes and one byte holding n + 1, so archive 0 ends in byte 1. The table
    // test turns that byte back into the index, which works while n + 1 fits in one byte: n may be
    // at most 254.
    a.id = std::string(31, '\0') + static_cast<char>(n + 1);
    a.ts = at(time);
    a.tags = std::move(tags);
    return a;
}

// Fills the counts by each rule's position in PRUNING_RULES; a rule not named stays at 0 and so
// keeps nothing. A misspelt rule name matches no position and fails the test instead of being
// dropped silently.
RuleCounts counts(std::initializer_list<std::pair<std::string_view, int64_t>> given) {
    RuleCounts c{};
    for (const auto& [rule, n] : given) {
        bool known = false;
        for (size_t i = 0; i < PRUNING_RULES.size(); ++i)
            if (PRUNING_RULES[i] == rule) c[i] = n, known = true;
        EXPECT_TRUE(known) << rule;
    }
    return c;
}

// One run of the plan. The archives must be listed newest first, since that is the order in which
// the plan's candidates are compared with them, and an entry's index becomes its archive's id.
struct Case {
    std::string what;
    // Archive times, and the expected outcome of each: "rule #number", or
    // "-" for pruned. Protected archives are marked "@PROT" in the outcome.
    std::vector<std::pair<std::string, std::string>> archives;
    // In seconds, counted back from now: 3600 at 13:00 puts the cut-off at 12:00. Without a value
    // the within rule does not take part.
    std::optional<int64_t> within;
    RuleCounts counts;
    std::string now = "2030-01-01T00:00:00Z";
};

// In the cascade case the daily rule takes 3 and 2 June and has its two. The monthly rule passes
// over 1 June, as June already has a kept archive, and takes 20 May; 10 May falls in the same
// month. The yearly rule skips 2024 for the same reason, takes December 2023 and July 2022, and,
// with one of its three still open, keeps the oldest archive, from March 2022, although that year
// is already covered.
TEST_F(PruneRules, KeepsAndPrunesAsTheRulesSay) {
    const Case cases[] = {
        {"ten days, seven kept",
         {{"2024-05-10T12:00", "daily #1"},
          {"2024-05-09T12:00", "daily #2"},
          {"2024-05-08T12:00", "daily #3"},
          {"2024-05-07T12:00", "daily #4"},
          {"2024-05-06T12:00", "daily #5"},
          {"2024-05-05T12:00", "daily #6"},
          {"2024-05-04T12:00", "daily #7"},
          {"2024-05-03T12:00", "-"},
          {"2024-05-02T12:00", "-"},
          {"2024-05-01T12:00", "-"}},
         std::nullopt,
         counts({{"daily", 7}})},
        {"three days: all kept, the oldest already is",
         {{"2024-05-03T12:00", "daily #1"}, {"2024-05-02T12:00", "daily #2"}, {"2024-05-01T12:00", "daily #3"}},
         std::nullopt,
         counts({{"daily", 7}})},
        {"two on one day: the morning one is the oldest",
         {{"2024-05-01T18:00", "daily #1"}, {"2024-05-01T08:00", "daily[oldest] #2"}},
         std::nullopt,
         counts({{"daily", 2}})},
        {"days are local: 23:30 and 00:30 are two days here, one in UTC",
         {{"2024-05-01T22:30:00Z", "daily #1"}, {"2024-05-01T21:30:00Z", "daily #2"}},
         std::nullopt,
         counts({{"daily", 2}})},
        {"within uses up today's period for the daily rule",
         {{"2024-05-06T12:40", "within #1"},
          {"2024-05-06T12:20", "within #2"},
          {"2024-05-05T12:00", "daily #1"},
          {"2024-05-04T12:00", "daily #2"},
          {"2024-05-03T12:00", "daily #3"},
          {"2024-05-02T12:00", "-"},
          {"2024-05-01T12:00", "-"}},
         3600,
         counts({{"daily", 3}}),
         "2024-05-06T13:00"},
        {"within: strictly after the cut-off",
         {{"2024-05-06T12:00:01", "within #1"}, {"2024-05-06T12:00:00", "-"}},
         3600,
         counts({}),
         "2024-05-06T13:00"},
        {"no limit: the newest of every day, never an oldest entry",
         {{"2024-05-03T12:00", "daily #1"},
          {"2024-05-02T12:00", "daily #2"},
          {"2024-05-01T18:00", "daily #3"},
          {"2024-05-01T08:00", "-"}},
         std::nullopt,
         counts({{"daily", -1}})},
        {"an earlier rule's keep occupies its period but does not count",
         {{"2024-05-02T18:00", "secondly #1"}, {"2024-05-02T08:00", "-"}, {"2024-05-01T12:00", "daily #1"}},
         std::nullopt,
         counts({{"secondly", 1}, {"daily", 2}})},
        {"ISO week 2020-53 spans New Year",
         {{"2021-01-04T12:00", "weekly #1"},
          {"2021-01-01T12:00", "weekly #2"},
          {"2020-12-31T12:00", "-"},
          {"2020-12-27T12:00", "weekly #3"}},
         std::nullopt,
         counts({{"weekly", 3}})},
        {"13 ISO weeks: 1 January 2023 still belongs to 2022's last quarter",
         {{"2023-01-02T12:00", "quarterly_13weekly #1"},
          {"2023-01-01T12:00", "quarterly_13weekly #2"},
          {"2022-12-30T12:00", "quarterly_13weekly[oldest] #3"}},
         std::nullopt,
         counts({{"quarterly_13weekly", 3}})},
        {"3 months: the same archives, split by calendar quarter",
         {{"2023-01-02T12:00", "quarterly_3monthly #1"},
          {"2023-01-01T12:00", "-"},
          {"2022-12-30T12:00", "quarterly_3monthly #2"}},
         std::nullopt,
         counts({{"quarterly_3monthly", 3}})},
        {"the rules cascade from short periods to long ones",
         {{"2024-06-03T12:00", "daily #1"},
          {"2024-06-02T12:00", "daily #2"},
          {"2024-06-01T12:00", "-"},
          {"2024-05-20T12:00", "monthly #1"},
          {"2024-05-10T12:00", "-"},
          {"2023-12-24T12:00", "yearly #1"},
          {"2022-07-01T12:00", "yearly #2"},
          {"2022-03-01T12:00", "yearly[oldest] #3"}},
         std::nullopt,
         counts({{"daily", 2}, {"monthly", 1}, {"yearly", 3}})},
        {"a protected archive is not counted",
         {{"2024-05-03T12:00", "@PROT"},
          {"2024-05-02T12:00", "daily #1"},
          {"2024-05-01T18:00", "daily #2"},
          {"2024-05-01T08:00", "daily[oldest] #3"}},
         std::nullopt,
         counts({{"daily", 3}})},
        {"a count of 0 keeps nothing, not even the oldest",
         {{"2024-05-02T12:00", "hourly #1"}, {"2024-05-01T12:00", "-"}},
         std::nullopt,
         counts({{"weekly", 0}, {"hourly", 1}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ArchiveInfo> archives;
        // Given oldest first: the plan sorts them.
        for (size_t i = c.archives.size(); i-- > 0;) {
            const auto& [time, outcome] = c.archives[i];
            archives.push_back(archive(i, time, outcome == "@PROT" ? std::vector<std::string>{"@PROT"}
                                                                     : std::vector<std::string>{}));
        }
        PrunePlan plan = plan_prune(archives, c.within, c.counts, at(c.now));
        std::vector<std::string> got, expected;
        for (const auto& [time, outcome] : c.archives)
            if (outcome != "@PROT") expected.push_back(time + " " + outcome);
        for (const ArchiveInfo& a : plan.candidates) {
            size_t i = static_cast<unsigned char>(a.id.back()) - 1;
            // A candidate without a reason is one to prune and shows as "-". Whole lists are
            // compared, so the order of the candidates is checked as well as rule and number.
            auto reason = plan.kept_because.find(a.id);
            got.push_back(c.archives[i].first + " " +
                          (reason == plan.kept_because.end()
                               ? std::string("-")
                               : reason->second.rule + " #" + std::to_string(reason->second.number)));
        }
        EXPECT_EQ(got, expected);
    }
}

// The two calls share kept, and their order matters: within has its cut-off at 11:30 and takes the
// archive of 2 May, so the daily rule does not return that one again. It takes 18:00 on 1 May as
// #1 and, with fewer than five found, the 08:00 archive of the same day as daily[oldest] #2.
TEST_F(PruneRules, EachRuleReturnsWhatItKept) {
    std::vector<ArchiveInfo> archives = {archive(0, "2024-05-02T12:00"), archive(1, "2024-05-01T18:00"),
                                         archive(2, "2024-05-01T08:00")};
    KeptBecause kept;
    auto within = prune_within(archives, 3600, kept, at("2024-05-02T12:30"));
    ASSERT_EQ(within.size(), 1u);
    EXPECT_EQ(within[0], archives[0]);
    auto daily = prune_split(archives, "daily", 5, kept);
    ASSERT_EQ(daily.size(), 2u);
    EXPECT_EQ(daily[0], archives[1]);
    EXPECT_EQ(daily[1], archives[2]);
    EXPECT_EQ(kept.at(archives[2].id), (KeepReason{"daily[oldest]", 2}));
    EXPECT_TRUE(prune_split({}, "daily", 5, kept).empty());
    EXPECT_THROW(prune_split(archives, "fortnightly", 1, kept), std::invalid_argument);
}

// The periods are the strftime forms of the rules, computed without text:
// checked against strftime for every day of sixteen years (each ISO week-year
// boundary, leap days) and across the daylight saving switches.
TEST_F(PruneRules, PeriodsAgreeWithTheirStrftimeForms) {
    // The two quarterly rules have no strftime form and are checked against arithmetic further
    // down.
    struct Form {
        std::string_view rule;
        const char* format;
    } forms[] = {{"secondly", "%Y-%m-%d %H:%M:%S"}, {"minutely", "%Y-%m-%d %H:%M"}, {"hourly", "%Y-%m-%d %H"},
                 {"daily", "%Y-%m-%d"},            {"weekly", "%G-%V"},           {"monthly", "%Y-%m"},
                 {"yearly", "%Y"}};
    const DateTime start = parse_timestamp("2015-01-01T00:00:00Z");
    for (int64_t step = 0; step < 16 * 366 * 4; ++step) {
        // Every six hours plus a minute and a second, so every hour of the
        // day comes round.
        const DateTime t = start.plus_us(step * (6 * 3600 + 61) * 1000000LL);
        const DateTime next = t.plus_us(1000000);
        for (const Form& f : forms) {
            const bool same_text = t.to_local().strftime(f.format) == next.to_local().strftime(f.format);
            // A period is a number whose value need not resemble the text. What has to agree is
            // whether two instants share a period, first one second apart and then one day.
            const bool same_period = prune_period(f.rule, t) == prune_period(f.rule, next);
            ASSERT_EQ(same_text, same_period) << f.rule << " at " << t.isoformat();
            // A day is 24 hours here, not a calendar step: on the 25-hour day in October, 00:30
            // plus 24 hours is 23:30 on the same date.
            const DateTime day_later = t.plus_us(86400LL * 1000000);
            ASSERT_EQ(t.to_local().strftime(f.format) == day_later.to_local().strftime(f.format),
                      prune_period(f.rule, t) == prune_period(f.rule, day_later))
                << f.rule << " at " << t.isoformat();
        }
        const std::string week = t.to_local().strftime("%G-%V");
        const int iso_year = std::stoi(week.substr(0, 4)), iso_week = std::stoi(week.substr(5));
        // Week 53 would give (53 - 1) / 13 + 1 = 5, so the cap puts it into the fourth quarter:
        // 2020-53 becomes 20204. The factor 10 leaves the last digit to the quarter.
        EXPECT_EQ(prune_period("quarterly_13weekly", t), iso_year * 10 + std::min((iso_week - 1) / 13 + 1, 4));
        const std::string month = t.to_local().strftime("%Y-%m");
        EXPECT_EQ(prune_period("quarterly_3monthly", t),
                  std::stoi(month.substr(0, 4)) * 10 + (std::stoi(month.substr(5)) - 1) / 3 + 1);
    }
    EXPECT_EQ(prune_period("weekly", at("2020-12-31T12:00")), prune_period("weekly", at("2021-01-01T12:00")));
    EXPECT_EQ(at("2021-01-01T12:00").to_local().strftime("%G-%V"), "2020-53");
}

}  // namespace
}  // namespace vesk::archiver
