/*
 * Builds VXLF frame headers and bytes that tests start from before they change or damage one
 * field. validFrameHeader sets every header field, and validFrameHeaderFor changes only the size
 * and the chroma and pixel format codes. validFrameBytes encodes the default header with a payload
 * from patternPayload, so the same frameId always gives the same bytes.
 */
#pragma once

#include <cstdint>
#include <vector>

#include "wire/vxlf_frame.h"

namespace vexlor::xs::test {

// A header every check accepts: 1080p25 10-bit 4:2:2 BT.709 limited.
inline VxlfFrameHeader validFrameHeader(std::uint64_t frameId = 1) {
    VxlfFrameHeader header;
    header.profileId = "main-422-10";
    header.frameId = frameId;
    // The timestamp follows the frame id, so frame 3 gets 1003 and every frame id has its own
    // timestamp.
    header.timestamp = 1'000 + frameId;
    header.fpsNumerator = 25;
    header.fpsDenominator = 1;
    header.width = 1920;
    header.height = 1080;
    header.bitDepth = 10;
    header.chromaCode = 1;
    header.pixelFormatCode = 1;
    header.colorPrimariesCode = 1;
    header.transferCode = 1;
    header.matrixCode = 1;
    header.colorRangeCode = 1;
    return header;
}

// The valid header for a picture of this size: chroma and pixel format codes 1 for 4:2:2, 2 for 4:4:4.
inline VxlfFrameHeader validFrameHeaderFor(std::int32_t width, std::int32_t height, bool is422,
                                           std::uint64_t frameId = 1) {
    VxlfFrameHeader header = validFrameHeader(frameId);
    header.width = static_cast<std::uint32_t>(width);
    header.height = static_cast<std::uint32_t>(height);
    header.chromaCode = is422 ? 1 : 2;
    header.pixelFormatCode = is422 ? 1 : 2;
    return header;
}

inline std::vector<std::uint8_t> patternPayload(std::size_t size, std::uint8_t seed = 0) {
    std::vector<std::uint8_t> payload(size);
    for (std::size_t index = 0; index < size; ++index) {
        // Byte i is seed + 7i modulo 256, so seed 2 gives 2, 9, 16 and so on; a different seed
        // shifts every byte.
        payload[index] = static_cast<std::uint8_t>(seed + index * 7);
    }
    return payload;
}

inline std::vector<std::uint8_t> validFrameBytes(std::uint64_t frameId = 1, std::size_t payloadSize = 64) {
    // The frame id, cut to its low 8 bits, also seeds the payload, so frame 257 carries the same
    // payload bytes as frame 1.
    return encodeVxlfFrame(validFrameHeader(frameId), patternPayload(payloadSize, static_cast<std::uint8_t>(frameId)));
}

}  // namespace vexlor::xs::test
