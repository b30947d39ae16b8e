#include "seven_segment.h"

#include <array>

namespace vexlor::xs::tool {
namespace {

// Segments a..g of the digits 0-9, bit 0 = a (top), clockwise, g (middle) last.
constexpr std::array<unsigned, 10> kSegments{0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};

}  // namespace

void addDigitBars(std::vector<SegmentBar>& bars, int digit, int left, int top, int width, int height, int thickness) {
    const int w = width;
    const int h = height;
    const int t = thickness;
    const int half = (h - t) / 2;
    const std::array<SegmentBar, 7> segments{{
        {left, top, w, t},                        // a
        {left + w - t, top, t, half + t},         // b
        {left + w - t, top + half, t, h - half},  // c
        {left, top + h - t, w, t},                // d
        {left, top + half, t, h - half},          // e
        {left, top, t, half + t},                 // f
        {left, top + half, w, t},                 // g
    }};
    for (unsigned segment = 0; segment < 7; ++segment) {
        if ((kSegments[static_cast<unsigned>(digit) % 10] >> segment & 1u) != 0) {
            bars.push_back(segments[segment]);
        }
    }
}

}  // namespace vexlor::xs::tool
