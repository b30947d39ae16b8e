/*
 * Records output timing for forwarded frames. Warm-up frames are skipped; each later frame is
 * counted as timed, and its write start is measured against the previous timed frame's.
 */
#include "relay/output_timing.h"

#include "relay/timing_stats.h"

namespace vexlor::xs {

void OutputTimingMeter::record(PublishSummary& summary, std::int64_t writeStartNs, std::uint64_t intervalUs) {
    // framesForwarded already includes this frame, so with a warm-up of 2 the third frame is the
    // first timed one.
    if (summary.framesForwarded <= summary.timingWarmupFrames) {
        return;
    }
    ++summary.timedFrames;
    if (previousWriteStartNs_) {
        summary.outputInterFrame.record(elapsedUs(*previousWriteStartNs_, writeStartNs), intervalUs);
    }
    previousWriteStartNs_ = writeStartNs;
}

}  // namespace vexlor::xs
