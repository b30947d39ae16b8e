/*
 * Fixed-width little-endian loads and stores on raw byte pointers, used by both VXLF codecs. The
 * caller must supply 2, 4 or 8 accessible bytes.
 */
#pragma once

#include <cstdint>

// Wire integers are little-endian whatever the host is, so they are assembled byte by byte.
namespace vexlor::xs::little_endian {

inline std::uint16_t read16(const std::uint8_t* bytes) {
    // The bytes are promoted to int before the shift, so the second byte lands in bits 8 to 15 and
    // the cast keeps only those 16 bits.
    return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

inline std::uint32_t read32(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
           (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

inline std::uint64_t read64(const std::uint8_t* bytes) {
    // Two 32-bit halves, low half first: bytes 0 to 3 give bits 0 to 31, and bytes 4 to 7 give
    // bits 32 to 63.
    return static_cast<std::uint64_t>(read32(bytes)) | (static_cast<std::uint64_t>(read32(bytes + 4)) << 32);
}

inline void write16(std::uint8_t* bytes, std::uint16_t value) {
    bytes[0] = static_cast<std::uint8_t>(value);
    bytes[1] = static_cast<std::uint8_t>(value >> 8);
}

inline void write32(std::uint8_t* bytes, std::uint32_t value) {
    for (int index = 0; index < 4; ++index) {
        bytes[index] = static_cast<std::uint8_t>(value >> (8 * index));
    }
}

inline void write64(std::uint8_t* bytes, std::uint64_t value) {
    for (int index = 0; index < 8; ++index) {
        bytes[index] = static_cast<std::uint8_t>(value >> (8 * index));
    }
}

}  // namespace vexlor::xs::little_endian
