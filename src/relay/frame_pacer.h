#pragma once

#include <cstdint>

#include "platform/clock.h"
#include "wire/vxlf_frame.h"

namespace vexlor::xs {

// Releases frames at anchorTime + (frameId - anchorFrameId) frame intervals. A frame more than 250 ms
// ahead re-anchors instead of stalling the stream; a late frame goes at once without moving the anchor.
class FramePacer {
public:
    static constexpr std::int64_t kReanchorBoundNs = 250'000'000;

    explicit FramePacer(const Clock& clock = systemClock()) : clock_(&clock) {}

    // Sleeps until the frame's release time; returns the planned sleep in whole ms (0 when none).
    std::int64_t pace(const VxlfFrameHeader& header);

private:
    const Clock* clock_;
    bool anchored_ = false;
    std::uint64_t anchorFrameId_ = 0;
    std::int64_t anchorTimeNs_ = 0;
};

// 1,000,000 / (fpsNumerator / fpsDenominator) + 0.5 µs, truncated; 0 when either is 0.
std::uint64_t frameIntervalUs(const VxlfFrameHeader& header);

}  // namespace vexlor::xs
