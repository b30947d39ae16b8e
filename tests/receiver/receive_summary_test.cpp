/*
 * Checks how completeReceiveSummary turns reception counts and timestamps into the receive
 * verdict, and how receiveSummaryJson prints that verdict. A helper fills a ReceiveSummary and a
 * ReceiveActivity the way the receive loop would. The summary is then completed against a
 * ReceiveBootstrap that carries the expectations. The resulting times, rates, ok flag and first
 * error are compared with the expected values. Further tests cover a buffered unfinished frame, a
 * closed render window, an expectation of zero decoded frames, and the exact field order of the
 * JSON.
 */
#include <gtest/gtest.h>

#include <ostream>

#include "receiver/receive_bootstrap.h"
#include "receiver/receive_summary.h"

namespace vexlor::xs {
namespace {

// Nanoseconds per millisecond; activity marks and the times passed to completeReceiveSummary are
// in ns.
constexpr std::int64_t kMs = 1'000'000;

// Timed receptions `count` frames `spacingMs` apart, as the loop would have recorded them.
void receive(ReceiveSummary& summary, ReceiveActivity& activity, std::uint64_t count, std::int64_t spacingMs,
             double fps) {
    for (std::uint64_t i = 0; i < count; ++i) {
        ++summary.framesReceived;
        ++summary.timedReceiveFrames;
        // Marks land at 0, spacing, 2·spacing and so on, so n frames span (n - 1)·spacing ms: 31
        // frames 40 ms apart give 1200 ms.
        activity.timedReception.mark(static_cast<std::int64_t>(i) * spacingMs * kMs);
    }
    summary.expectedFps = fps;
}

// One row of the verdict table: the reception to simulate, the bootstrap expectations, and the
// values the completed summary must then hold.
struct VerdictCase {
    std::string name;
    std::uint64_t frames;
    std::int64_t spacingMs;
    double fps;
    std::optional<std::uint64_t> expectedFrames;
    bool strictTiming;
    double receiveActiveMs;
    double receiveFps;
    bool ok;
    std::string firstError;
    // Lets gtest print a failing case by its name.
    friend std::ostream& operator<<(std::ostream& out, const VerdictCase& c) { return out << c.name; }
};

class ReceiveVerdict : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(ReceiveVerdict, FollowsRatesAndExpectations) {
    const VerdictCase& c = GetParam();
    ReceiveBootstrap bootstrap;
    bootstrap.expectedFrames = c.expectedFrames;
    bootstrap.strictTiming = c.strictTiming;
    ReceiveSummary summary;
    ReceiveActivity activity;
    receive(summary, activity, c.frames, c.spacingMs, c.fps);
    EventSink sink;
    // The fourth argument lands in bufferedBytesAtEnd (see the tail test below); with 0 and 5000
    // ms as the last two times, elapsedMs comes out at 5000 whatever was received.
    completeReceiveSummary(summary, activity, bootstrap, 0, 0, 5000 * kMs, sink);
    EXPECT_DOUBLE_EQ(summary.receiveActiveMs, c.receiveActiveMs);
    // The rate is intervals over active time: 30 intervals over 1.2 s give 25, and 29 over 1.218 s
    // give about 23.81, so the check is a near match.
    EXPECT_NEAR(summary.receiveFps, c.receiveFps, 1e-9);
    EXPECT_EQ(summary.ok, c.ok);
    EXPECT_EQ(summary.firstError, c.firstError);
    EXPECT_DOUBLE_EQ(summary.elapsedMs, 5000.0);
}

// A single frame has no interval, so its active time and rate stay 0. The 24 fps rows miss the
// expected 25 fps: strict timing then clears ok without setting firstError, while lenient timing
// or a missing expectedFrames keeps ok. Nine of ten frames fails on the count alone, at a correct
// 25 fps.
INSTANTIATE_TEST_SUITE_P(
    Summary, ReceiveVerdict,
    ::testing::Values(VerdictCase{"NoFrames", 0, 40, 0.0, std::nullopt, true, 0.0, 0.0, true, ""},
                      VerdictCase{"OneTimedFrame", 1, 40, 25.0, std::nullopt, true, 0.0, 0.0, true, ""},
                      VerdictCase{"ThirtyOneAt25", 31, 40, 25.0, 31, true, 1200.0, 25.0, true, ""},
                      // 30 frames at 24 fps: 29 intervals of 41.667 ms truncated to whole ms.
                      VerdictCase{"ThirtyAt24StrictFails", 30, 42, 25.0, 30, true, 1218.0, 29.0 / 1.218, false, ""},
                      VerdictCase{"ThirtyAt24Lenient", 30, 42, 25.0, 30, false, 1218.0, 29.0 / 1.218, true, ""},
                      VerdictCase{"RateIgnoredWithoutExpectedFrames", 30, 42, 25.0, std::nullopt, true, 1218.0,
                                  29.0 / 1.218, true, ""},
                      VerdictCase{"NineOfTen", 9, 40, 25.0, 10, true, 320.0, 25.0, false,
                                  "Received frame count does not match expectedFrames."}),
    [](const auto& info) { return info.param.name; });

TEST(ReceiveSummary, IncompleteTailAndClosedWindowFailTheVerdict) {
    ReceiveBootstrap bootstrap;
    bootstrap.strictTiming = false;
    EventSink sink;
    ReceiveActivity activity;

    ReceiveSummary tail;
    // 17 bytes still buffered at the end count as one error and fail the verdict, even with
    // lenient timing and nothing received.
    completeReceiveSummary(tail, activity, bootstrap, 17, 0, 0, sink);
    EXPECT_EQ(tail.bufferedBytesAtEnd, 17u);
    EXPECT_EQ(tail.errors, 1u);
    EXPECT_EQ(tail.firstError, "Input ended with an incomplete VXLF frame buffered.");
    EXPECT_FALSE(tail.ok);

    ReceiveSummary closed;
    // A closed render window alone is enough to fail the verdict.
    closed.renderWindowClosed = true;
    completeReceiveSummary(closed, activity, bootstrap, 0, 0, 0, sink);
    EXPECT_FALSE(closed.ok);

    // With nothing decoded, an expectation of zero decoded frames is met, so this summary stays
    // ok; the same activity is reused because nothing was ever marked on it.
    bootstrap.expectedDecodedFrames = 0;
    ReceiveSummary undecoded;
    completeReceiveSummary(undecoded, activity, bootstrap, 0, 0, 0, sink);
    EXPECT_TRUE(undecoded.ok);
}

TEST(ReceiveSummary, JsonHasEveryFieldInOrderWithoutSpaces) {
    ReceiveSummary summary;
    summary.ok = true;
    summary.framesReceived = 3;
    // 60000/1001 prints as 59.940: doubles carry three decimals, as the ms and fps fields below
    // do.
    summary.expectedFps = 60000.0 / 1001.0;
    // The embedded quote must come out backslash-escaped inside the firstError string.
    summary.firstError = "a\"b";
    // Distinct values show each shared family landing under its own keys.
    summary.frameStream = {.firstFrameId = 1, .lastFrameId = 2, .resyncEvents = 3, .droppedBytes = 4};
    summary.playoutSleep = {.count = 5, .totalMs = 6};
    summary.frameOrder = {.gapFrames = 7, .outOfOrderFrames = 8};
    summary.receiveInterFrame = {.maxUs = 11, .over2x = 12, .over3x = 13, .over6x = 14};
    summary.renderInterFrame = {.maxUs = 21, .over2x = 22, .over3x = 23, .over6x = 24};
    summary.decodeTime = {.totalUs = 31, .maxUs = 32, .overBudget = 33};
    summary.renderTime = {.totalUs = 41, .maxUs = 42, .overBudget = 43};
    summary.frameProcessTime = {.totalUs = 51, .maxUs = 52, .overBudget = 53};
    const std::string json = receiveSummaryJson(summary);
    EXPECT_EQ(json,
              "{\"ok\":true,\"framesReceived\":3,\"firstFrameId\":1,\"lastFrameId\":2,\"resyncEvents\":3,"
              "\"droppedBytes\":4,\"errors\":0,\"decodedFrames\":0,\"decodeErrors\":0,\"decodedFrameCountMismatch\":0,"
              "\"decodedSizeMismatch\":0,\"decodedPixelFormatMismatch\":0,\"renderedFrames\":0,\"renderErrors\":0,"
              "\"renderWindowClosed\":false,\"playoutSleeps\":5,\"playoutSleepMs\":6,\"gapFrames\":7,"
              "\"outOfOrderFrames\":8,\"timingWarmupFrames\":0,\"timedReceiveFrames\":0,\"maxReceiveInterFrameUs\":11,"
              "\"receiveInterFrameOver2x\":12,\"receiveInterFrameOver3x\":13,\"receiveInterFrameOver6x\":14,"
              "\"timedRenderFrames\":0,\"maxRenderInterFrameUs\":21,\"renderInterFrameOver2x\":22,"
              "\"renderInterFrameOver3x\":23,\"renderInterFrameOver6x\":24,\"decodeTotalUs\":31,\"decodeMaxUs\":32,"
              "\"decodeOverBudget\":33,\"renderTotalUs\":41,\"renderMaxUs\":42,\"renderOverBudget\":43,"
              "\"frameProcessTotalUs\":51,\"frameProcessMaxUs\":52,\"frameProcessOverBudget\":53,\"elapsedMs\":0.000,"
              "\"receiveActiveMs\":0.000,\"decodeActiveMs\":0.000,\"renderActiveMs\":0.000,\"expectedFps\":59.940,"
              "\"receiveFps\":0.000,\"decodeFps\":0.000,\"renderFps\":0.000,\"bufferedBytesAtEnd\":0,"
              "\"firstError\":\"a\\\"b\"}");
}

}  // namespace
}  // namespace vexlor::xs
