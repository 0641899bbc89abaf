#include "vesk/archiver/prune_rules.h"

#include <algorithm>
#include <stdexcept>

#include "vesk/constants.h"
#include "vesk/helpers/errors.h"

namespace vesk::archiver {

namespace {

enum class Rule { Secondly, Minutely, Hourly, Daily, Weekly, Monthly, Quarterly13Weekly, Quarterly3Monthly, Yearly };

Rule rule_of(std::string_view name) {
    for (size_t i = 0; i < PRUNING_RULES.size(); ++i)
        if (PRUNING_RULES[i] == name) return static_cast<Rule>(i);
    throw ValueError("unknown pruning rule: " + std::string(name));
}

// The weekday of 31 December of year y (0 Sunday .. 6 Saturday), for y >= 1.
int dec31_weekday(int y) { return (y + y / 4 - y / 100 + y / 400) % 7; }

// ISO 8601: a year has 53 weeks when it starts on a Thursday (31 December
// of the year before is a Wednesday) or ends on one.
int iso_weeks_in_year(int y) { return 52 + (dec31_weekday(y) == 4 || dec31_weekday(y - 1) == 3 ? 1 : 0); }

struct IsoWeek {
    int year, week;
};

// From the civil date: the week of the year's Thursday decides.
IsoWeek iso_week(const CivilTime& c) {
    const int iso_weekday = c.weekday + 1;  // 1 Monday .. 7 Sunday
    int week = (c.yearday - iso_weekday + 10) / 7;
    if (week < 1) return {c.year - 1, iso_weeks_in_year(c.year - 1)};
    if (week > iso_weeks_in_year(c.year)) return {c.year + 1, 1};
    return {c.year, week};
}

int64_t period(Rule rule, const DateTime& ts) {
    const CivilTime c = ts.to_local().civil();
    const int64_t day = int64_t{c.year} * 10000 + c.month * 100 + c.day;
    switch (rule) {
        case Rule::Secondly: return (day * 100 + c.hour) * 10000 + c.minute * 100 + c.second;
        case Rule::Minutely: return (day * 100 + c.hour) * 100 + c.minute;
        case Rule::Hourly: return day * 100 + c.hour;
        case Rule::Daily: return day;
        case Rule::Weekly: {
            IsoWeek w = iso_week(c);
            return int64_t{w.year} * 100 + w.week;
        }
        case Rule::Monthly: return int64_t{c.year} * 100 + c.month;
        case Rule::Quarterly13Weekly: {
            IsoWeek w = iso_week(c);
            return int64_t{w.year} * 10 + std::min((w.week - 1) / 13 + 1, 4);
        }
        case Rule::Quarterly3Monthly: return int64_t{c.year} * 10 + (c.month - 1) / 3 + 1;
        case Rule::Yearly: return c.year;
    }
    return 0;
}

// The archives newest first; a copy only when they do not come so already.
std::vector<const ArchiveInfo*> newest_first(const std::vector<ArchiveInfo>& archives) {
    std::vector<const ArchiveInfo*> out;
    out.reserve(archives.size());
    for (const auto& a : archives) out.push_back(&a);
    auto newer = [](const ArchiveInfo* a, const ArchiveInfo* b) { return a->ts > b->ts; };
    if (!std::is_sorted(out.begin(), out.end(), newer)) std::stable_sort(out.begin(), out.end(), newer);
    return out;
}

}  // namespace

int64_t prune_period(std::string_view rule, const DateTime& ts) { return period(rule_of(rule), ts); }

std::vector<ArchiveInfo> prune_within(const std::vector<ArchiveInfo>& archives, int64_t seconds,
                                      KeptBecause& kept_because, std::optional<DateTime> now) {
    const DateTime cutoff = now.value_or(archive_ts_now()).plus_us(-seconds * 1000000);
    std::vector<ArchiveInfo> kept;
    for (const auto& a : archives) {
        if (!(a.ts > cutoff)) continue;
        kept.push_back(a);
        kept_because[a.id] = KeepReason{"within", static_cast<int64_t>(kept.size())};
    }
    return kept;
}

std::vector<ArchiveInfo> prune_split(const std::vector<ArchiveInfo>& archives, std::string_view rule_name, int64_t n,
                                     KeptBecause& kept_because) {
    const Rule rule = rule_of(rule_name);
    std::vector<ArchiveInfo> kept;
    if (n == 0 || archives.empty()) return kept;
    const auto reached = [&] { return n > 0 && static_cast<int64_t>(kept.size()) >= n; };

    std::optional<int64_t> last_period;
    const ArchiveInfo* last = nullptr;
    for (const ArchiveInfo* a : newest_first(archives)) {
        last = a;
        const int64_t p = period(rule, a->ts);
        if (p == last_period) continue;
        last_period = p;
        // Kept already (by --keep-within or an earlier rule): the period is
        // used up for this rule, but the archive does not count again.
        if (kept_because.contains(a->id)) continue;
        kept.push_back(*a);
        kept_because[a->id] = KeepReason{std::string(rule_name), static_cast<int64_t>(kept.size())};
        if (reached()) return kept;
    }
    // Too few periods for the count: keep the oldest archive too, so that a
    // young series does not lose its first backup. Without a limit every
    // period had its say already.
    if (n > 0 && !kept_because.contains(last->id)) {
        kept.push_back(*last);
        kept_because[last->id] =
            KeepReason{std::string(rule_name) + "[oldest]", static_cast<int64_t>(kept.size())};
    }
    return kept;
}

PrunePlan plan_prune(std::vector<ArchiveInfo> archives, std::optional<int64_t> within, const RuleCounts& counts,
                     std::optional<DateTime> now) {
    PrunePlan plan;
    std::erase_if(archives, [](const ArchiveInfo& a) {
        return std::find(a.tags.begin(), a.tags.end(), SPECIAL_TAG_PROT) != a.tags.end();
    });
    std::stable_sort(archives.begin(), archives.end(), [](const ArchiveInfo& a, const ArchiveInfo& b) {
        return a.ts > b.ts;
    });
    plan.candidates = std::move(archives);
    if (within.value_or(0)) prune_within(plan.candidates, *within, plan.kept_because, now);
    for (size_t i = 0; i < PRUNING_RULES.size(); ++i)
        prune_split(plan.candidates, PRUNING_RULES[i], counts[i], plan.kept_because);
    return plan;
}

}  // namespace vesk::archiver
