// The retention rules of prune: which archives of a series to keep.
//
// A grandfather-father-son rotation: for each period length (second, minute,
// hour, day, ISO week, month, quarter, year) keep the newest archive of each
// of the N most recent periods that have archives. Periods are taken in the
// local time zone. The rules run in the order of PRUNING_RULES, each after
// --keep-within, all sharing one KeptBecause:
//
//   KeptBecause kept;
//   prune_within(candidates, 3600, kept);
//   for (auto rule : PRUNING_RULES) prune_split(candidates, rule, count_of(rule), kept);
//   // every candidate not in `kept` is pruned
//
// plan_prune does all of it, protected archives first taken out.
//
// An archive kept by an earlier step is never counted again by a later rule,
// but still occupies its period there: each period is used once per rule, by
// its newest archive. A rule that ran out of archives before reaching its
// count (a positive one) also keeps the oldest candidate, as "RULE[oldest]".
//
// Linear in the candidates (a sort when they do not come newest first).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/helpers/time.h"
#include "vesk/manifest.h"

namespace vesk::archiver {

// Why an archive is kept: the rule ("within", "daily", "daily[oldest]", ...)
// and its rank within that rule, from 1.
struct KeepReason {
    std::string rule;
    int64_t number = 0;
    bool operator==(const KeepReason&) const = default;
};
// By archive id (32 bytes).
using KeptBecause = std::map<std::string, KeepReason>;

// The rules in the order they are applied.
inline constexpr std::array<std::string_view, 9> PRUNING_RULES = {
    "secondly", "minutely", "hourly", "daily", "weekly", "monthly", "quarterly_13weekly", "quarterly_3monthly",
    "yearly"};

// The period of a rule that an archive time falls into, in local time, as a
// number: equal numbers, same period. weekly is the ISO week ("%G-%V", weeks
// from Monday), quarterly_13weekly takes ISO weeks 1-13, 14-26, 27-39 and 40
// on, quarterly_3monthly the months 1-3, 4-6, 7-9, 10-12.
// ValueError for an unknown rule.
int64_t prune_period(std::string_view rule, const DateTime& ts);

// Keeps every archive whose time is strictly after now minus `seconds`
// (reason "within", numbered in the order given). Returns those kept.
std::vector<ArchiveInfo> prune_within(const std::vector<ArchiveInfo>& archives, int64_t seconds,
                                      KeptBecause& kept_because, std::optional<DateTime> now = std::nullopt);

// One rule with count n (0: nothing, negative: every period). Returns the
// archives this rule kept, newest first; records them in kept_because.
std::vector<ArchiveInfo> prune_split(const std::vector<ArchiveInfo>& archives, std::string_view rule, int64_t n,
                                     KeptBecause& kept_because);

// The counts of PRUNING_RULES, in that order.
using RuleCounts = std::array<int64_t, PRUNING_RULES.size()>;

struct PrunePlan {
    // Newest first, without the archives tagged @PROT: those are neither
    // counted by a rule nor pruned.
    std::vector<ArchiveInfo> candidates;
    // The kept candidates; every other candidate is to be pruned.
    KeptBecause kept_because;
};
// prune_within (when `within` is given and not 0), then every rule.
PrunePlan plan_prune(std::vector<ArchiveInfo> archives, std::optional<int64_t> within, const RuleCounts& counts,
                     std::optional<DateTime> now = std::nullopt);

}  // namespace vesk::archiver
