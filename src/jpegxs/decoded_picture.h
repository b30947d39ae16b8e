#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/large_buffer.h"

namespace vexlor::xs {

// A decoded picture: tightly packed planes of 16-bit little-endian samples carrying 10-bit values.
struct DecodedPicture {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::string pixelFormat;  // FFmpeg's name, "unknown" when it has none
    std::int32_t bgraStride = 0;
    std::vector<std::uint8_t> bgra;
    std::int32_t planeCount = 0;
    std::array<std::int32_t, 4> planeWidth{};
    std::array<std::int32_t, 4> planeHeight{};
    std::array<std::int32_t, 4> planeStride{};
    std::array<LargeBuffer<std::uint8_t>, 4> planes;  // Y, Cb, Cr; the fourth stays empty
};

}  // namespace vexlor::xs
