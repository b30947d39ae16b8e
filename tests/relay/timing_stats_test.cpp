/*
 * Tests the timing accumulators and the functions that write them out as JSON members. Each stats
 * type's record method updates its counters. The add*Members writers append keys to a JsonMembers,
 * and object() yields the JSON text. Keys are built from a caller-given stem, which is either
 * capitalized inside a name, as in maxOutputInterFrameUs, or used as a prefix, as in paceSleeps.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "relay/frame_id_order.h"
#include "relay/timing_stats.h"

namespace vexlor::xs {
namespace {

TEST(TimingStats, SleepsCountEveryRecordedSleepAndSumTheirMilliseconds) {
    SleepStats stats;
    // A 0 ms sleep still counts as a sleep: 3 sleeps totalling 16 + 0 + 17 = 33 ms.
    for (const std::uint64_t sleepMs : {16, 0, 17}) {
        stats.record(sleepMs);
    }
    EXPECT_EQ(stats.count, 3u);
    EXPECT_EQ(stats.totalMs, 33u);
}

// With a budget of 40, a duration of 40 is not over but 41 is. Then 500 with budget 0 raises the
// total to 40 + 41 + 7 + 500 = 588 and the maximum to 500, yet it is not counted as over budget.
TEST(TimingStats, DurationSumsKeepsTheLongestAndCountsOnlyAboveANonZeroBudget) {
    DurationStats stats;
    for (const std::uint64_t durationUs : {40, 41, 7}) {
        stats.record(durationUs, 40);
    }
    stats.record(500, 0);
    EXPECT_EQ(stats.totalUs, 588u);
    EXPECT_EQ(stats.maxUs, 500u);
    EXPECT_EQ(stats.overBudget, 1u);
}

// The summaries' members come from these writers alone, so their exact keys are pinned here.
TEST(TimingStats, WritersNameEveryMemberAfterTheStemInOrder) {
    // Each member gets a distinct value, so a key paired with the wrong member shows in the
    // output.
    const InterFrameStats interFrame{.maxUs = 9, .over2x = 3, .over3x = 2, .over6x = 1};
    const DurationStats duration{.totalUs = 70, .maxUs = 30, .overBudget = 4};
    const SleepStats sleeps{.count = 5, .totalMs = 83};
    const FrameStreamCounts stream{.firstFrameId = 1, .lastFrameId = 6, .resyncEvents = 2, .droppedBytes = 10};
    const FrameOrderCounts order{.gapFrames = 3, .outOfOrderFrames = 1};
    const struct {
        // std::function lets each row's lambda capture the shared stats by reference.
        std::function<void(JsonMembers&)> write;
        std::string expected;
    } cases[] = {
        {[&](JsonMembers& json) { addInterFrameMembers(json, "output", interFrame); },
         R"({"maxOutputInterFrameUs":9,"outputInterFrameOver2x":3,"outputInterFrameOver3x":2,"outputInterFrameOver6x":1})"},
        {[&](JsonMembers& json) { addInterFrameMembers(json, "receive", InterFrameStats{}); },
         R"({"maxReceiveInterFrameUs":0,"receiveInterFrameOver2x":0,"receiveInterFrameOver3x":0,"receiveInterFrameOver6x":0})"},
        {[&](JsonMembers& json) { addDurationMembers(json, "frameProcess", duration); },
         R"({"frameProcessTotalUs":70,"frameProcessMaxUs":30,"frameProcessOverBudget":4})"},
        {[&](JsonMembers& json) { addDurationMembers(json, "write", duration, BudgetMember::Omitted); },
         R"({"writeTotalUs":70,"writeMaxUs":30})"},
        {[&](JsonMembers& json) { addSleepMembers(json, "pace", sleeps); }, R"({"paceSleeps":5,"paceSleepMs":83})"},
        {[&](JsonMembers& json) { addSleepMembers(json, "playout", SleepStats{}); },
         R"({"playoutSleeps":0,"playoutSleepMs":0})"},
        {[&](JsonMembers& json) { addFrameStreamMembers(json, stream); },
         R"({"firstFrameId":1,"lastFrameId":6,"resyncEvents":2,"droppedBytes":10})"},
        {[&](JsonMembers& json) { addFrameOrderMembers(json, order); }, R"({"gapFrames":3,"outOfOrderFrames":1})"},
        {[&](JsonMembers& json) {
             // The members around the writer show that it appends in place, keeping members added
             // before and after it in order.
             json.add("before", true);
             addDurationMembers(json, "decode", duration);
             json.add("after", false);
         },
         R"({"before":true,"decodeTotalUs":70,"decodeMaxUs":30,"decodeOverBudget":4,"after":false})"},
    };
    for (const auto& c : cases) {
        JsonMembers json;
        c.write(json);
        // The expected strings pin insertion order and the absence of whitespace in object()'s
        // output.
        EXPECT_EQ(json.object(), c.expected);
    }
}

}  // namespace
}  // namespace vexlor::xs
