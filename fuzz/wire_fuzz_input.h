#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "wire/crc32.h"
#include "wire/little_endian.h"

// Shared by the wire fuzz targets. The first input byte steers the run: bit 0 asks for the CRCs to be
// made right before decoding (so mutations reach the field checks behind them), the rest seeds the
// chunking.
namespace vexlor::xs::fuzz {

struct WireFuzzInput {
    bool reseal = false;
    std::uint32_t seed = 0;
    std::vector<std::uint8_t> bytes;
};

// Fills input in place, so a target that keeps one across runs reuses its buffer rather than asking
// ASan for a fresh one, in new quarantined memory, on every run.
inline void splitInput(const std::uint8_t* data, std::size_t size, WireFuzzInput& input) {
    input.reseal = size != 0 && (data[0] & 1) != 0;
    input.seed = size == 0 ? 0 : data[0] >> 1;
    input.bytes.assign(size == 0 ? data : data + 1, data + size);
}

inline WireFuzzInput splitInput(const std::uint8_t* data, std::size_t size) {
    WireFuzzInput input;
    splitInput(data, size, input);
    return input;
}

// Rewrites the header CRC (and the payload CRC when the payload is all there) of a VXLF frame or AV
// packet starting at offset; returns the declared total length, or 0 when the header is not whole.
inline std::uint64_t resealAt(std::vector<std::uint8_t>& bytes, std::size_t offset) {
    namespace le = little_endian;
    std::uint8_t* const start = bytes.data() + offset;
    const std::size_t available = bytes.size() - offset;
    const bool packet = available >= 6 && start[4] == 2;
    const std::size_t headerBytes = packet ? 192 : 128;
    if (available < headerBytes) {
        return 0;
    }
    const std::size_t payloadLengthOffset = packet ? 56 : 80;
    const std::size_t payloadCrcOffset = packet ? 60 : 88;
    const std::size_t headerCrcOffset = packet ? 64 : 92;
    const std::uint64_t payloadLength =
        packet ? le::read32(start + payloadLengthOffset) : le::read64(start + payloadLengthOffset);
    if (payloadLength <= available - headerBytes) {
        le::write32(start + payloadCrcOffset, crc32(std::span<const std::uint8_t>(start + headerBytes, payloadLength)));
    }
    std::array<std::uint8_t, 192> header{};
    std::copy_n(start, headerBytes, header.begin());
    le::write32(header.data() + headerCrcOffset, 0);
    le::write32(start + headerCrcOffset, crc32(std::span<const std::uint8_t>(header.data(), headerBytes)));
    return headerBytes + payloadLength;
}

// Reseals every frame or packet start that a walk from the front finds, skipping foreign bytes.
inline void resealStream(std::vector<std::uint8_t>& bytes) {
    std::size_t offset = 0;
    while (offset + 4 <= bytes.size()) {
        if (bytes[offset] != 'V' || bytes[offset + 1] != 'X' || bytes[offset + 2] != 'L' || bytes[offset + 3] != 'F') {
            ++offset;
            continue;
        }
        const std::uint64_t length = resealAt(bytes, offset);
        offset += length == 0 || length > bytes.size() - offset ? 1 : static_cast<std::size_t>(length);
    }
}

// A small deterministic generator for chunk sizes.
class ChunkSizes {
public:
    explicit ChunkSizes(std::uint32_t seed) : state_(seed * 2654435761u + 1) {}
    std::size_t next(std::size_t limit) {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        // Mostly small cuts, now and then a large one, so both edges of a frame get split.
        const std::size_t range = (state_ & 0x100) != 0 ? limit : 300;
        return 1 + (state_ >> 9) % range;
    }

private:
    std::uint32_t state_;
};

}  // namespace vexlor::xs::fuzz
