/*
 * Accumulates per-frame timing counts and writes them as JSON members whose names are built from a
 * stem. Callers record samples into InterFrameStats, DurationStats or SleepStats as a run goes on.
 * At the end a summary passes each struct and a stem to its add function, which emits fixed
 * suffixes in a fixed order.
 */
#include "relay/timing_stats.h"

#include <algorithm>
#include <string>

namespace vexlor::xs {

namespace {

// An empty prefix leaves the stem as it is: "" + "write" + "TotalUs" gives "writeTotalUs". Only an
// ASCII lowercase first letter is changed.
std::string key(std::string_view prefix, std::string_view stem, std::string_view suffix) {
    std::string text(prefix);
    text += stem;
    // After a prefix the stem's first letter is capitalised: "max" + "output" gives "maxOutput".
    if (!prefix.empty() && text.size() > prefix.size() && text[prefix.size()] >= 'a' && text[prefix.size()] <= 'z') {
        text[prefix.size()] = static_cast<char>(text[prefix.size()] - 'a' + 'A');
    }
    text += suffix;
    return text;
}

}  // namespace

std::uint64_t elapsedUs(std::int64_t fromNs, std::int64_t toNs) {
    // Integer division truncates toward zero, so 2999 ns gives 2 us.
    return static_cast<std::uint64_t>((toNs - fromNs) / 1'000);
}

void InterFrameStats::record(std::uint64_t distanceUs, std::uint64_t intervalUs) {
    maxUs = std::max(maxUs, distanceUs);
    if (intervalUs == 0) {
        return;
    }
    // The thresholds nest, so a long gap counts in every band it exceeds. At a 16667 us interval,
    // a 40000 us gap passes 2x (33334) but not 3x (50001).
    over2x += distanceUs > 2 * intervalUs ? 1 : 0;
    over3x += distanceUs > 3 * intervalUs ? 1 : 0;
    over6x += distanceUs > 6 * intervalUs ? 1 : 0;
}

void DurationStats::record(std::uint64_t durationUs, std::uint64_t budgetUs) {
    totalUs += durationUs;
    maxUs = std::max(maxUs, durationUs);
    // A duration exactly equal to the budget does not count as over it.
    if (budgetUs != 0 && durationUs > budgetUs) {
        ++overBudget;
    }
}

void SleepStats::record(std::uint64_t sleepMs) {
    ++count;
    totalMs += sleepMs;
}

void addInterFrameMembers(JsonMembers& json, std::string_view stem, const InterFrameStats& stats) {
    json.add(key("max", stem, "InterFrameUs"), stats.maxUs);
    json.add(key({}, stem, "InterFrameOver2x"), stats.over2x);
    json.add(key({}, stem, "InterFrameOver3x"), stats.over3x);
    json.add(key({}, stem, "InterFrameOver6x"), stats.over6x);
}

void addDurationMembers(JsonMembers& json, std::string_view stem, const DurationStats& stats, BudgetMember budget) {
    json.add(key({}, stem, "TotalUs"), stats.totalUs);
    json.add(key({}, stem, "MaxUs"), stats.maxUs);
    if (budget == BudgetMember::Written) {
        json.add(key({}, stem, "OverBudget"), stats.overBudget);
    }
}

void addSleepMembers(JsonMembers& json, std::string_view stem, const SleepStats& stats) {
    json.add(key({}, stem, "Sleeps"), stats.count);
    json.add(key({}, stem, "SleepMs"), stats.totalMs);
}

}  // namespace vexlor::xs
