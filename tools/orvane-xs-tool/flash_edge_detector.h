#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/screen_source.h"

namespace vexlor::xs::tool {

// Mean relative luminance (BT.709 weights on the channel levels, 0 black to 1 white) of a block of 32-bit
// pixels laid out as `layout` says.
double meanLuminance(const std::uint8_t* pixels, std::size_t strideBytes, std::uint32_t width, std::uint32_t height,
                     const ScreenPixelLayout& layout);

// Turns a patch's luminance readings into flash edges: dark to light across the upper threshold, with a
// fall below the lower one needed before the next edge, so that noise near one threshold counts once.
// The first reading only sets the state: a flash already lit when watching begins has no edge.
class FlashEdgeDetector {
public:
    FlashEdgeDetector(double lowerThreshold, double upperThreshold);

    // True when this reading is a flash's rising edge.
    bool observe(double luminance);
    bool lit() const { return lit_; }

private:
    double lower_;
    double upper_;
    bool started_ = false;
    bool lit_ = false;
};

}  // namespace vexlor::xs::tool
