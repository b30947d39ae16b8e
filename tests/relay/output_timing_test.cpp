/*
 * Checks OutputTimingMeter, which takes one write start per forwarded frame together with the
 * frame interval. From these it fills a PublishSummary: the timed frame count, the largest
 * distance between consecutive writes, and how many distances pass 2, 3 and 6 times the interval.
 * A helper feeds it write starts in ms and returns the summary.
 */
#include <gtest/gtest.h>

#include <vector>

#include "relay/output_timing.h"

namespace vexlor::xs {
namespace {

constexpr std::int64_t kMs = 1'000'000;

// Feeds write starts (ms) to a meter as consecutive forwarded frames.
PublishSummary timeWrites(const std::vector<std::int64_t>& startsMs, std::uint64_t warmupFrames,
                          std::uint64_t intervalUs) {
    PublishSummary summary;
    summary.timingWarmupFrames = warmupFrames;
    OutputTimingMeter meter;
    for (const std::int64_t startMs : startsMs) {
        ++summary.framesForwarded;
        // Starts are given in ms and converted to the ns the meter takes; the interval stays in
        // µs.
        meter.record(summary, startMs * kMs, intervalUs);
    }
    return summary;
}

TEST(OutputTiming, CountsDistancesAboveMultiplesOfTheInterval) {
    const struct {
        std::int64_t distanceMs;
        std::uint64_t over2x, over3x, over6x;
    } cases[] = {
        {40, 0, 0, 0}, {80, 0, 0, 0}, {90, 1, 0, 0}, {120, 1, 0, 0}, {130, 1, 1, 0}, {240, 1, 1, 0}, {250, 1, 1, 1},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.distanceMs);
        // Each bound is strict and the counts nest. At a 40 ms interval, 80, 120 and 240 ms do not
        // pass 2x, 3x and 6x respectively, while 130 ms counts in both over2x and over3x.
        const PublishSummary summary = timeWrites({1'000, 1'000 + testCase.distanceMs}, 0, 40'000);
        EXPECT_EQ(summary.timedFrames, 2u);
        EXPECT_EQ(summary.outputInterFrame.maxUs, static_cast<std::uint64_t>(testCase.distanceMs) * 1'000);
        EXPECT_EQ(summary.outputInterFrame.over2x, testCase.over2x);
        EXPECT_EQ(summary.outputInterFrame.over3x, testCase.over3x);
        EXPECT_EQ(summary.outputInterFrame.over6x, testCase.over6x);
    }
}

TEST(OutputTiming, WarmupFramesNeitherCountNorMoveTheReference) {
    // The 500 ms gap lies inside the warm-up of 3 frames; the distances after it are 40, 40, ..., 300.
    const PublishSummary summary = timeWrites({0, 500, 540, 580, 620, 660, 700, 740, 780, 1'080}, 3, 40'000);
    EXPECT_EQ(summary.timedFrames, 7u);
    EXPECT_EQ(summary.outputInterFrame.maxUs, 300'000u);
    EXPECT_EQ(summary.outputInterFrame.over6x, 1u);

    const PublishSummary allWarmup = timeWrites({0, 500, 900}, 3, 40'000);
    EXPECT_EQ(allWarmup.timedFrames, 0u);
    EXPECT_EQ(allWarmup.outputInterFrame.maxUs, 0u);
}

TEST(OutputTiming, ZeroIntervalStillMeasuresTheDistance) {
    const PublishSummary summary = timeWrites({0, 1'000}, 0, 0);
    EXPECT_EQ(summary.outputInterFrame.maxUs, 1'000'000u);
    // With no interval, none of the multiples is counted.
    EXPECT_EQ(summary.outputInterFrame.over2x + summary.outputInterFrame.over3x + summary.outputInterFrame.over6x, 0u);
}

}  // namespace
}  // namespace vexlor::xs
