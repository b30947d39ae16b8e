#pragma once

#include <string>
#include <vector>

namespace vexlor::xs::tool {

// One measured pair: when it happened and its audio-minus-video offset.
struct OffsetPoint {
    double seconds = 0;  // since the first pair
    double offsetMs = 0;
};

// Writes a PNG of offset per pair over time: a dot per pair, the zero line, the median as a red line, grid
// lines with their values in milliseconds (left) and seconds (below). Throws when the file cannot be written.
void writeOffsetPlot(const std::string& path, const std::vector<OffsetPoint>& points, double medianMs);

}  // namespace vexlor::xs::tool
