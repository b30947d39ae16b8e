/*
 * Turns screen frames into flash onsets. meanLuminance averages a Rec. 709-weighted brightness
 * from 0 to 1 over packed 32-bit pixels, and FlashEdgeDetector runs such values through two
 * thresholds, reporting only the change from dark to lit.
 */
#include "flash_edge_detector.h"

#include <cstring>

namespace vexlor::xs::tool {

double meanLuminance(const std::uint8_t* pixels, std::size_t strideBytes, std::uint32_t width, std::uint32_t height,
                     const ScreenPixelLayout& layout) {
    if (width == 0 || height == 0) {
        return 0;
    }
    // A mask of the low bits: 8 bits give 255.
    const std::uint32_t mask = (1u << layout.bits) - 1;
    std::uint64_t red = 0;
    std::uint64_t green = 0;
    std::uint64_t blue = 0;
    for (std::uint32_t row = 0; row < height; ++row) {
        const std::uint8_t* line = pixels + row * strideBytes;
        for (std::uint32_t column = 0; column < width; ++column) {
            std::uint32_t pixel = 0;
            // memcpy reads the 4 bytes without any alignment requirement, in native byte order.
            std::memcpy(&pixel, line + 4 * column, 4);
            red += pixel >> layout.redShift & mask;
            green += pixel >> layout.greenShift & mask;
            blue += pixel >> layout.blueShift & mask;
        }
    }
    // Divides by the full-scale sum, so an all-white frame gives 1.0.
    const double scale = 1.0 / (static_cast<double>(mask) * width * height);
    return (0.2126 * static_cast<double>(red) + 0.7152 * static_cast<double>(green) +
            0.0722 * static_cast<double>(blue)) *
           scale;
}

FlashEdgeDetector::FlashEdgeDetector(double lowerThreshold, double upperThreshold)
    : lower_(lowerThreshold), upper_(upperThreshold) {}

bool FlashEdgeDetector::observe(double luminance) {
    // The first value only sets the state, so a screen already lit at the start is not an edge.
    if (!started_) {
        started_ = true;
        lit_ = luminance > upper_;
        return false;
    }
    if (!lit_ && luminance > upper_) {
        lit_ = true;
        return true;
    }
    // Values between the two thresholds keep the state, so noise near one threshold cannot report
    // repeated edges.
    if (lit_ && luminance < lower_) {
        lit_ = false;
    }
    return false;
}

}  // namespace vexlor::xs::tool
