#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/clock.h"
#include "relay/frame_pacer.h"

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

TEST(FramePacer, ReleasesFramesAtTheirAnchoredTimes) {
    FramePacer pacer;
    const std::int64_t anchor = steadyNowNs();
    EXPECT_EQ(pacer.pace(frameAt(10)), 0);
    // Frame 15 at 100 fps is due 50 ms after the anchor and never leaves early.
    const std::int64_t slept = pacer.pace(frameAt(15));
    EXPECT_GE(steadyNowNs(), anchor + 50 * kMs);
    EXPECT_GE(slept, 40);
    EXPECT_LE(slept, 50);
    // The anchor's own id and anything before it go at once.
    EXPECT_EQ(pacer.pace(frameAt(10)), 0);
    EXPECT_EQ(pacer.pace(frameAt(3)), 0);
    // 1001/30000 fps: frame 16 is due 6 * 33.3667 ms after the anchor.
    FramePacer ntsc;
    const std::int64_t ntscAnchor = steadyNowNs();
    ntsc.pace(frameAt(10, 30'000, 1'001));
    ntsc.pace(frameAt(16, 30'000, 1'001));
    EXPECT_GE(steadyNowNs(), ntscAnchor + 200'200'000);
}

TEST(FramePacer, LateFramesGoAtOnceAndKeepTheAnchor) {
    FramePacer pacer;
    const std::int64_t anchor = steadyNowNs();
    pacer.pace(frameAt(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(pacer.pace(frameAt(3)), 0);
    // Still on the first anchor: frame 16 is due 150 ms after it.
    pacer.pace(frameAt(16));
    EXPECT_GE(steadyNowNs(), anchor + 150 * kMs);
}

TEST(FramePacer, FramesBeyondTheBoundReanchor) {
    FramePacer pacer;
    pacer.pace(frameAt(1));
    // 26 intervals of 10 ms lie beyond the 250 ms bound: no sleep, and frame 27 becomes the anchor.
    const std::int64_t jumped = steadyNowNs();
    EXPECT_EQ(pacer.pace(frameAt(27)), 0);
    EXPECT_LT(steadyNowNs() - jumped, 200 * kMs);
    pacer.pace(frameAt(28));
    EXPECT_GE(steadyNowNs(), jumped + 10 * kMs);
    // An id so far ahead that its offset exceeds any clock value re-anchors the same way.
    EXPECT_EQ(pacer.pace(frameAt(UINT64_MAX, 1, 4'000'000'000u)), 0);
}

TEST(FramePacer, ZeroRateNeverAnchorsOrSleeps) {
    FramePacer pacer;
    EXPECT_EQ(pacer.pace(frameAt(1, 0, 1)), 0);
    EXPECT_EQ(pacer.pace(frameAt(2, 1, 0)), 0);
    // The first frame with a rate is still the anchor.
    const std::int64_t anchor = steadyNowNs();
    EXPECT_EQ(pacer.pace(frameAt(50)), 0);
    pacer.pace(frameAt(52));
    EXPECT_GE(steadyNowNs(), anchor + 20 * kMs);
}

TEST(FrameInterval, RoundsToWholeMicroseconds) {
    EXPECT_EQ(frameIntervalUs(frameAt(1, 25, 1)), 40'000u);
    EXPECT_EQ(frameIntervalUs(frameAt(1, 60, 1)), 16'667u);
    EXPECT_EQ(frameIntervalUs(frameAt(1, 30'000, 1'001)), 33'367u);
    EXPECT_EQ(frameIntervalUs(frameAt(1, 0, 1)), 0u);
    EXPECT_EQ(frameIntervalUs(frameAt(1, 1, 0)), 0u);
}

}  // namespace
}  // namespace vexlor::xs
