#pragma once

#include <cstdint>
#include <vector>

namespace vexlor::xs::test {

// Little-endian field access for tests that build or damage wire bytes by hand.
inline void putLe(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint64_t value, int width) {
    for (int index = 0; index < width; ++index) {
        bytes[offset + index] = static_cast<std::uint8_t>(value >> (8 * index));
    }
}

inline std::uint64_t getLe(const std::vector<std::uint8_t>& bytes, std::size_t offset, int width) {
    std::uint64_t value = 0;
    for (int index = width - 1; index >= 0; --index) {
        value = (value << 8) | bytes[offset + index];
    }
    return value;
}

}  // namespace vexlor::xs::test
