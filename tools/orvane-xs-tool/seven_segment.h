#pragma once

#include <vector>

namespace vexlor::xs::tool {

// One lit bar of a seven-segment digit, in pixels.
struct SegmentBar {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
};

// The lit bars of decimal digit 0-9 in a box of width x height at (left, top), bars `thickness` thick;
// large, blocky digits that survive scaling and lossy coding. Appended to `bars`.
void addDigitBars(std::vector<SegmentBar>& bars, int digit, int left, int top, int width, int height, int thickness);

}  // namespace vexlor::xs::tool
