/*
 * Checks FramePacer, which holds each frame until a time derived from an anchor frame's id and the
 * header's frame rate. The checks run against a ManualClock, so every sleep shows up as clock
 * movement. One further check runs on the real steady clock. frameIntervalUs, which turns a
 * header's rate into a rounded interval in microseconds, is checked as well.
 */
#include "relay/frame_pacer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/clock.h"
#include "platform/sim/manual_clock.h"

namespace vexlor::xs {
namespace {

VxlfFrameHeader frameAt(std::uint64_t frameId, std::uint32_t fpsNumerator = 100, std::uint32_t fpsDenominator = 1) {
    VxlfFrameHeader header;
    header.frameId = frameId;
    header.fpsNumerator = fpsNumerator;
    header.fpsDenominator = fpsDenominator;
    return header;
}

constexpr std::int64_t kMs = 1'000'000;

// One frame handed to the pacer: the time that passed since the previous step, the frame, how far the
// pacer moved the clock by sleeping and the whole ms it reported.
struct PaceStep {
    std::int64_t elapsedNs;
    std::uint64_t frameId;
    std::int64_t sleptNs;
    std::int64_t reportedMs;
    std::uint32_t fpsNumerator = 100;  // 10 ms frames unless a step says otherwise
    std::uint32_t fpsDenominator = 1;
};

struct PaceCase {
    const char* label;
    std::vector<PaceStep> steps;
};

TEST(FramePacer, ReleasesEachFrameAtItsAnchoredTime) {
    // At 100 fps a frame lasts 10 ms, so frame 15 anchored at frame 10 is due 50 ms later. Frame
    // 27 from anchor 1 is due 260 ms after the anchor. At 10 ms elapsed it is exactly 250 ms ahead
    // and waits; 1 ns earlier it is past the bound and re-anchors, so frame 28 then waits only 10
    // ms. At 30000/1001 fps one frame sleeps 33,366,666 ns and reports 33 ms.
    const PaceCase cases[] = {
        {"the first frame anchors, later ones wait for their time", {{0, 10, 0, 0}, {0, 15, 50 * kMs, 50}}},
        {"time already passed shortens the wait", {{0, 10, 0, 0}, {20 * kMs, 15, 30 * kMs, 30}}},
        {"a frame due now goes at once", {{0, 1, 0, 0}, {20 * kMs, 3, 0, 0}}},
        {"a late frame goes at once and keeps the anchor", {{0, 1, 0, 0}, {100 * kMs, 3, 0, 0}, {0, 16, 50 * kMs, 50}}},
        {"ids at or behind the anchor go at once and keep it",
         {{0, 10, 0, 0}, {0, 10, 0, 0}, {0, 3, 0, 0}, {0, 11, 10 * kMs, 10}}},
        {"exactly the re-anchor bound ahead still waits", {{0, 1, 0, 0}, {10 * kMs, 27, 250 * kMs, 250}}},
        {"one ns past the bound re-anchors without waiting",
         {{0, 1, 0, 0}, {10 * kMs - 1, 27, 0, 0}, {0, 28, 10 * kMs, 10}}},
        {"the report truncates to whole ms", {{0, 10, 0, 0, 30'000, 1'001}, {0, 11, 33'366'666, 33, 30'000, 1'001}}},
        {"an id beyond any clock value re-anchors",
         {{0, 1, 0, 0, 1, 4'000'000'000u}, {0, UINT64_MAX, 0, 0, 1, 4'000'000'000u}}},
        {"frames without a rate neither anchor nor wait",
         {{0, 48, 0, 0, 0, 1}, {0, 49, 0, 0, 1, 0}, {0, 50, 0, 0}, {0, 60, 0, 0, 0, 1}, {0, 52, 20 * kMs, 20}}},
    };
    for (const PaceCase& testCase : cases) {
        SCOPED_TRACE(testCase.label);
        ManualClock clock;
        FramePacer pacer(clock);
        for (std::size_t i = 0; i < testCase.steps.size(); ++i) {
            const PaceStep& step = testCase.steps[i];
            SCOPED_TRACE(i);
            clock.advanceNs(step.elapsedNs);
            const std::int64_t before = clock.steadyNs();
            EXPECT_EQ(pacer.pace(frameAt(step.frameId, step.fpsNumerator, step.fpsDenominator)), step.reportedMs);
            // Measured from the clock just before the call, so the step's own elapsed time is not
            // counted as sleep.
            EXPECT_EQ(clock.steadyNs() - before, step.sleptNs);
        }
    }
}

// The real clock: the pacer truly sleeps, and never wakes before the frame's time.
TEST(FramePacer, SleepsOnTheSystemClock) {
    // Built without a clock, the pacer sleeps on the system steady clock.
    FramePacer pacer;
    const std::int64_t anchorNs = steadyNowNs();
    pacer.pace(frameAt(10));
    pacer.pace(frameAt(15));
    const std::int64_t wokeNs = steadyNowNs();
    EXPECT_GE(wokeNs, anchorNs + 50 * kMs);
    EXPECT_LT(wokeNs, anchorNs + 5'000 * kMs) << "generous: a loaded machine may wake us late";
}

TEST(FrameInterval, RoundsToWholeMicroseconds) {
    // The interval is 1e6 · denominator / numerator, rounded to nearest: 16,666.7 gives 16,667 and
    // 33,366.7 gives 33,367. A zero on either side gives 0.
    EXPECT_EQ(frameIntervalUs(frameAt(1, 25, 1)), 40'000u);
    EXPECT_EQ(frameIntervalUs(frameAt(1, 60, 1)), 16'667u);
    EXPECT_EQ(frameIntervalUs(frameAt(1, 30'000, 1'001)), 33'367u);
    EXPECT_EQ(frameIntervalUs(frameAt(1, 0, 1)), 0u);
    EXPECT_EQ(frameIntervalUs(frameAt(1, 1, 0)), 0u);
}

}  // namespace
}  // namespace vexlor::xs
