#pragma once

#include <cstddef>
#include <vector>

namespace vexlor::xs::tool {

// The spread of a series of signed timing offsets, in the unit they were given in.
struct OffsetStatistics {
    std::size_t count = 0;
    double median = 0;
    double p1 = 0;  // nearest-rank percentiles of the signed offsets
    double p99 = 0;
    double maxAbs = 0;
};

// All zero for an empty series.
OffsetStatistics summarizeOffsets(std::vector<double> offsets);

}  // namespace vexlor::xs::tool
