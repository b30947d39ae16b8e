#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "relay/frame_id_order.h"
#include "relay/timing_stats.h"
#include "shell/event_sink.h"

namespace vexlor::xs {

struct ReceiveBootstrap;

// Counters and timings of one receive; field order is the order of the summary JSON object.
struct ReceiveSummary {
    bool ok = false;
    std::uint64_t framesReceived = 0;
    FrameStreamCounts frameStream;
    std::uint64_t errors = 0;
    std::uint64_t decodedFrames = 0;
    std::uint64_t decodeErrors = 0;
    std::uint64_t decodedFrameCountMismatch = 0;
    std::uint64_t decodedSizeMismatch = 0;
    std::uint64_t decodedPixelFormatMismatch = 0;
    std::uint64_t renderedFrames = 0;
    std::uint64_t renderErrors = 0;
    bool renderWindowClosed = false;
    SleepStats playoutSleep;
    FrameOrderCounts frameOrder;
    std::uint64_t timingWarmupFrames = 0;
    std::uint64_t timedReceiveFrames = 0;
    InterFrameStats receiveInterFrame;
    std::uint64_t timedRenderFrames = 0;
    InterFrameStats renderInterFrame;
    DurationStats decodeTime;
    DurationStats renderTime;
    DurationStats frameProcessTime;
    double elapsedMs = 0.0;
    double receiveActiveMs = 0.0;
    double decodeActiveMs = 0.0;
    double renderActiveMs = 0.0;
    double expectedFps = 0.0;
    double receiveFps = 0.0;
    double decodeFps = 0.0;
    double renderFps = 0.0;
    std::uint64_t bufferedBytesAtEnd = 0;
    std::string firstError;

    // Counts one failure and keeps the first message.
    void recordError(const std::string& message);
};

// A first-to-last window of steady-clock instants (ns).
struct ActivityWindow {
    std::optional<std::int64_t> firstNs;
    std::int64_t lastNs = 0;

    void mark(std::int64_t nowNs) {
        if (!firstNs) {
            firstNs = nowNs;
        }
        lastNs = nowNs;
    }
};

struct ReceiveActivity {
    ActivityWindow timedReception;
    ActivityWindow decode;
    ActivityWindow presentation;
};

// Completes the summary at endNs (windows, rates, tail, expectations, verdict) without any output.
void completeReceiveSummary(ReceiveSummary& summary, const ReceiveActivity& activity, const ReceiveBootstrap& bootstrap,
                            std::uint64_t scannerBufferedBytes, std::int64_t startTimeNs, std::int64_t endNs,
                            EventSink& sink);

// Completes the summary now, writes it as an event and on standard output; returns 0 when ok, else 65.
int finishReceiveSummary(ReceiveSummary& summary, const ReceiveActivity& activity, const ReceiveBootstrap& bootstrap,
                         std::uint64_t scannerBufferedBytes, std::int64_t startTimeNs, EventSink& sink);

std::string receiveSummaryJson(const ReceiveSummary& summary);

}  // namespace vexlor::xs
