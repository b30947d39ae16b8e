/*
 * Sorts its own copy of the offsets once and reads from it the median, the 1st and 99th
 * nearest-rank percentiles and the larger magnitude of the two ends.
 */
#include "offset_statistics.h"

#include <algorithm>
#include <cmath>

namespace vexlor::xs::tool {
namespace {

// Nearest rank: the smallest value with at least `percent` of the series at or below it.
double percentile(const std::vector<double>& sorted, double percent) {
    // Example with 50 values: 99 % gives rank ceil(49.5) = 50, the largest; 1 % gives ceil(0.5) =
    // 1, the smallest. A rank of 0 is clamped up to 1.
    const auto rank = static_cast<std::size_t>(std::ceil(percent / 100.0 * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

}  // namespace

OffsetStatistics summarizeOffsets(std::vector<double> offsets) {
    OffsetStatistics statistics;
    if (offsets.empty()) {
        return statistics;
    }
    std::sort(offsets.begin(), offsets.end());
    const std::size_t middle = offsets.size() / 2;
    statistics.count = offsets.size();
    // An even count averages the two middle values: {1, 2, 3, 4} gives 2.5.
    statistics.median = offsets.size() % 2 == 1 ? offsets[middle] : (offsets[middle - 1] + offsets[middle]) / 2.0;
    statistics.p1 = percentile(offsets, 1);
    statistics.p99 = percentile(offsets, 99);
    // After sorting, the largest magnitude is at one end or the other.
    statistics.maxAbs = std::max(std::fabs(offsets.front()), std::fabs(offsets.back()));
    return statistics;
}

}  // namespace vexlor::xs::tool
