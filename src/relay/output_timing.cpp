#include "relay/output_timing.h"

#include <algorithm>

namespace vexlor::xs {

void OutputTimingMeter::record(PublishSummary& summary, std::int64_t writeStartNs, std::uint64_t intervalUs) {
    if (summary.framesForwarded <= summary.timingWarmupFrames) {
        return;
    }
    ++summary.timedFrames;
    if (previousWriteStartNs_) {
        const auto distanceUs = static_cast<std::uint64_t>((writeStartNs - *previousWriteStartNs_) / 1'000);
        summary.maxOutputInterFrameUs = std::max(summary.maxOutputInterFrameUs, distanceUs);
        if (intervalUs != 0) {
            summary.outputInterFrameOver2x += distanceUs > 2 * intervalUs ? 1 : 0;
            summary.outputInterFrameOver3x += distanceUs > 3 * intervalUs ? 1 : 0;
            summary.outputInterFrameOver6x += distanceUs > 6 * intervalUs ? 1 : 0;
        }
    }
    previousWriteStartNs_ = writeStartNs;
}

}  // namespace vexlor::xs
