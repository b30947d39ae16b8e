#pragma once

#include <cstdint>
#include <optional>

#include "relay/publish_summary.h"

namespace vexlor::xs {

// Measures how regularly forwarded frames leave: the distance between the write starts of consecutive
// frames after the warm-up, against multiples of the frame interval.
class OutputTimingMeter {
public:
    // For the frame that framesForwarded has just counted; intervalUs 0 skips the multiple counters.
    void record(PublishSummary& summary, std::int64_t writeStartNs, std::uint64_t intervalUs);

private:
    std::optional<std::int64_t> previousWriteStartNs_;
};

}  // namespace vexlor::xs
