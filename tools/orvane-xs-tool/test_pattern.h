#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vexlor::xs {

enum class TestPatternKind { bars, ramp, zoneplate, text, noise, motion };

std::optional<TestPatternKind> parseTestPatternKind(std::string_view name);

// One 10-bit 4:2:2 BT.709 limited-range picture, planar Y, Cb, Cr, 16-bit little-endian samples, rows tightly
// packed: width * height * 4 bytes. frameIndex moves `motion` and reseeds `noise`; the rest are still.
std::vector<std::uint8_t> makeTestPattern(TestPatternKind kind, std::uint32_t width, std::uint32_t height,
                                          std::uint64_t frameIndex);

}  // namespace vexlor::xs
