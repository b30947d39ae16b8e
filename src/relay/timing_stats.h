#pragma once

#include <cstdint>
#include <string_view>

#include "shell/json_members.h"

namespace vexlor::xs {

// Whole microseconds from one steady-clock instant to a later one, truncated.
std::uint64_t elapsedUs(std::int64_t fromNs, std::int64_t toNs);

// How regularly frames follow each other: the longest distance, and how many distances exceed
// 2, 3 and 6 frame intervals.
struct InterFrameStats {
    std::uint64_t maxUs = 0;
    std::uint64_t over2x = 0;
    std::uint64_t over3x = 0;
    std::uint64_t over6x = 0;

    // intervalUs 0 (no frame rate) moves only the maximum.
    void record(std::uint64_t distanceUs, std::uint64_t intervalUs);
};

// The time one step takes per frame: total, longest, and how often it took longer than a frame interval.
struct DurationStats {
    std::uint64_t totalUs = 0;
    std::uint64_t maxUs = 0;
    std::uint64_t overBudget = 0;

    // budgetUs 0 (no frame rate) counts nothing over budget.
    void record(std::uint64_t durationUs, std::uint64_t budgetUs);
};

// The sleeps a pacer asked for: how many, and their sum in whole milliseconds.
struct SleepStats {
    std::uint64_t count = 0;
    std::uint64_t totalMs = 0;

    void record(std::uint64_t sleepMs);
};

// "max<Stem>InterFrameUs", then "<stem>InterFrameOver2x", "...Over3x", "...Over6x"; stem in lower camel case.
void addInterFrameMembers(JsonMembers& json, std::string_view stem, const InterFrameStats& stats);

enum class BudgetMember { Written, Omitted };

// "<stem>TotalUs", "<stem>MaxUs", then "<stem>OverBudget" unless omitted.
void addDurationMembers(JsonMembers& json, std::string_view stem, const DurationStats& stats,
                        BudgetMember budget = BudgetMember::Written);

// "<stem>Sleeps", "<stem>SleepMs".
void addSleepMembers(JsonMembers& json, std::string_view stem, const SleepStats& stats);

}  // namespace vexlor::xs
