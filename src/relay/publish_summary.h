#pragma once

#include <cstdint>
#include <string>

#include "relay/frame_id_order.h"
#include "relay/timing_stats.h"

namespace vexlor::xs {

// The counts and timings of one publish run; the field order is the order of its JSON object.
struct PublishSummary {
    bool ok = false;
    bool framePacing = false;
    bool flushEveryFrame = false;
    std::uint64_t bytesRead = 0;
    std::uint64_t bytesWritten = 0;
    std::uint64_t chunks = 0;
    std::uint64_t framesForwarded = 0;
    FrameStreamCounts frameStream;
    std::uint64_t frameErrors = 0;
    FrameOrderCounts frameOrder;
    std::uint64_t timingWarmupFrames = 0;
    std::uint64_t timedFrames = 0;
    InterFrameStats outputInterFrame;
    std::uint64_t bufferedBytesAtEnd = 0;
    std::uint64_t errors = 0;
    DurationStats writeTime;  // no budget: only its total and maximum are reported
    SleepStats paceSleep;
    std::uint64_t closeDelayMs = 0;
    double elapsedMs = 0.0;
    double throughputMbps = 0.0;
    std::string firstError;
};

// One JSON object without spaces; doubles with exactly three decimals.
std::string publishSummaryJson(const PublishSummary& summary);

}  // namespace vexlor::xs
