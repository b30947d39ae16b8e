#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vexlor::xs {

// A decoded version-1 VXLF frame header, fields in wire order of meaning.
struct VxlfFrameHeader {
    std::string profileId;  // 0..31 bytes as sent
    std::uint64_t frameId = 0;
    std::uint64_t timestamp = 0;
    std::uint32_t fpsNumerator = 0;
    std::uint32_t fpsDenominator = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t bitDepth = 0;
    std::uint8_t chromaCode = 0;
    std::uint8_t pixelFormatCode = 0;
    std::uint8_t colorPrimariesCode = 0;
    std::uint8_t transferCode = 0;
    std::uint8_t matrixCode = 0;
    std::uint8_t colorRangeCode = 0;
    std::uint16_t flags = 0;
    std::uint8_t headerLength = 0;
    std::uint64_t payloadLength = 0;
    std::uint32_t payloadCrc = 0;
    std::uint32_t headerCrc = 0;
    std::uint64_t frameLength = 0;
};

struct VxlfFrame {
    VxlfFrameHeader header;
    std::vector<std::uint8_t> payload;
};

}  // namespace vexlor::xs
