#include <gtest/gtest.h>

#include <ostream>

#include "receiver/receive_bootstrap.h"
#include "receiver/receive_summary.h"

namespace vexlor::xs {
namespace {

constexpr std::int64_t kMs = 1'000'000;

// Timed receptions `count` frames `spacingMs` apart, as the loop would have recorded them.
void receive(ReceiveSummary& summary, ReceiveActivity& activity, std::uint64_t count, std::int64_t spacingMs,
             double fps) {
    for (std::uint64_t i = 0; i < count; ++i) {
        ++summary.framesReceived;
        ++summary.timedReceiveFrames;
        activity.timedReception.mark(static_cast<std::int64_t>(i) * spacingMs * kMs);
    }
    summary.expectedFps = fps;
}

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
    completeReceiveSummary(summary, activity, bootstrap, 0, 0, 5000 * kMs, sink);
    EXPECT_DOUBLE_EQ(summary.receiveActiveMs, c.receiveActiveMs);
    EXPECT_NEAR(summary.receiveFps, c.receiveFps, 1e-9);
    EXPECT_EQ(summary.ok, c.ok);
    EXPECT_EQ(summary.firstError, c.firstError);
    EXPECT_DOUBLE_EQ(summary.elapsedMs, 5000.0);
}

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
    completeReceiveSummary(tail, activity, bootstrap, 17, 0, 0, sink);
    EXPECT_EQ(tail.bufferedBytesAtEnd, 17u);
    EXPECT_EQ(tail.errors, 1u);
    EXPECT_EQ(tail.firstError, "Input ended with an incomplete VXLF frame buffered.");
    EXPECT_FALSE(tail.ok);

    ReceiveSummary closed;
    closed.renderWindowClosed = true;
    completeReceiveSummary(closed, activity, bootstrap, 0, 0, 0, sink);
    EXPECT_FALSE(closed.ok);

    bootstrap.expectedDecodedFrames = 0;
    ReceiveSummary undecoded;
    completeReceiveSummary(undecoded, activity, bootstrap, 0, 0, 0, sink);
    EXPECT_TRUE(undecoded.ok);
}

TEST(ReceiveSummary, JsonHasEveryFieldInOrderWithoutSpaces) {
    ReceiveSummary summary;
    summary.ok = true;
    summary.framesReceived = 3;
    summary.expectedFps = 60000.0 / 1001.0;
    summary.firstError = "a\"b";
    const std::string json = receiveSummaryJson(summary);
    EXPECT_EQ(json,
              "{\"ok\":true,\"framesReceived\":3,\"firstFrameId\":0,\"lastFrameId\":0,\"resyncEvents\":0,"
              "\"droppedBytes\":0,\"errors\":0,\"decodedFrames\":0,\"decodeErrors\":0,\"decodedFrameCountMismatch\":0,"
              "\"decodedSizeMismatch\":0,\"decodedPixelFormatMismatch\":0,\"renderedFrames\":0,\"renderErrors\":0,"
              "\"renderWindowClosed\":false,\"playoutSleeps\":0,\"playoutSleepMs\":0,\"gapFrames\":0,"
              "\"outOfOrderFrames\":0,\"timingWarmupFrames\":0,\"timedReceiveFrames\":0,\"maxReceiveInterFrameUs\":0,"
              "\"receiveInterFrameOver2x\":0,\"receiveInterFrameOver3x\":0,\"receiveInterFrameOver6x\":0,"
              "\"timedRenderFrames\":0,\"maxRenderInterFrameUs\":0,\"renderInterFrameOver2x\":0,"
              "\"renderInterFrameOver3x\":0,\"renderInterFrameOver6x\":0,\"decodeTotalUs\":0,\"decodeMaxUs\":0,"
              "\"decodeOverBudget\":0,\"renderTotalUs\":0,\"renderMaxUs\":0,\"renderOverBudget\":0,"
              "\"frameProcessTotalUs\":0,\"frameProcessMaxUs\":0,\"frameProcessOverBudget\":0,\"elapsedMs\":0.000,"
              "\"receiveActiveMs\":0.000,\"decodeActiveMs\":0.000,\"renderActiveMs\":0.000,\"expectedFps\":59.940,"
              "\"receiveFps\":0.000,\"decodeFps\":0.000,\"renderFps\":0.000,\"bufferedBytesAtEnd\":0,"
              "\"firstError\":\"a\\\"b\"}");
}

}  // namespace
}  // namespace vexlor::xs
