#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "wire/crc32.h"
#include "wire/little_endian.h"
#include "wire/vxlf_scanner.h"

// Shared by the wire fuzz targets. The first input byte steers the run: bit 0 asks for the CRCs to be
// made right before decoding (so mutations reach the field checks behind them), the rest seeds the
// chunking; bits 1 to 5 also choose how resealing treats a declared payload longer than the bytes behind
// its header (see Overrun).
namespace vexlor::xs::fuzz {

// A declared length that overruns the input makes the product hold the frame back and reserve memory for
// bytes that never come. Past a small overrun its size reaches no other path unless the product refuses
// it outright or caps the reservation, so most runs cut overruns away and cut whole frames; some keep the
// small overruns and the refused ones and cut the others to a small one; a few keep every length as
// mutated, for the capped reservations: under ASan one of those costs as much as dozens of ordinary runs.
enum class Overrun {
    Keep,     // lengths as mutated
    Cut,      // cut to the bytes present
    Bounded,  // small or refused overruns kept, the others cut to a small one
};

inline constexpr std::uint64_t smallOverrunBytes = 64 * 1024;
// More than any AV packet may carry.
inline constexpr std::uint64_t refusedPacketLengthBytes = 64 * 1024 * 1024;

struct WireFuzzInput {
    bool reseal = false;
    Overrun overrun = Overrun::Keep;
    std::uint32_t seed = 0;
    std::vector<std::uint8_t> bytes;
};

// Fills input in place, so a target that keeps one across runs reuses its buffer rather than asking
// ASan for a fresh one, in new quarantined memory, on every run.
inline void splitInput(const std::uint8_t* data, std::size_t size, WireFuzzInput& input) {
    input.reseal = size != 0 && (data[0] & 1) != 0;
    // Of the resealed runs, one in eight keeps its overruns, a quarter of those whatever their size.
    const std::uint8_t steer = size == 0 ? 0 : data[0];
    input.overrun = (steer & 0x0E) != 0 ? Overrun::Cut : (steer & 0x30) != 0 ? Overrun::Bounded : Overrun::Keep;
    input.seed = size == 0 ? 0 : data[0] >> 1;
    input.bytes.assign(size == 0 ? data : data + 1, data + size);
}

inline WireFuzzInput splitInput(const std::uint8_t* data, std::size_t size) {
    WireFuzzInput input;
    splitInput(data, size, input);
    return input;
}

// Whether the product refuses a declared payload length outright, whatever follows it: more than any AV
// packet may carry, or more than the picture of a VXLF frame can justify.
inline bool refusedOutright(const std::uint8_t* header, bool packet, std::uint64_t declared) {
    if (packet) {
        return declared >= refusedPacketLengthBytes;
    }
    VxlfFrameHeader picture;
    picture.width = little_endian::read32(header + 64);
    picture.height = little_endian::read32(header + 68);
    picture.chromaCode = header[73];
    picture.pixelFormatCode = header[74];
    return declared > vxlfPayloadLimitBytes(picture);
}

// Rewrites the header CRC (and the payload CRC when the payload is all there) of a VXLF frame or AV
// packet starting at offset, after fitting its declared payload length as overrun says; returns the
// declared total length, or 0 when the header is not whole.
inline std::uint64_t resealAt(std::vector<std::uint8_t>& bytes, std::size_t offset, Overrun overrun = Overrun::Keep) {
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
    const std::uint64_t declared =
        packet ? le::read32(start + payloadLengthOffset) : le::read64(start + payloadLengthOffset);
    std::uint64_t payloadLength = declared;
    if (declared > available - headerBytes) {
        if (overrun == Overrun::Cut) {
            payloadLength = available - headerBytes;
        } else if (overrun == Overrun::Bounded && declared - (available - headerBytes) > smallOverrunBytes &&
                   !refusedOutright(start, packet, declared)) {
            payloadLength = available - headerBytes + smallOverrunBytes;
        }
    }
    if (payloadLength != declared) {
        // Never longer than the declared length, so it still fits a packet's 32-bit field.
        if (packet) {
            le::write32(start + payloadLengthOffset, static_cast<std::uint32_t>(payloadLength));
        } else {
            le::write64(start + payloadLengthOffset, payloadLength);
        }
    }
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
inline void resealStream(std::vector<std::uint8_t>& bytes, Overrun overrun) {
    static constexpr std::array<std::uint8_t, 4> magic{'V', 'X', 'L', 'F'};
    std::size_t offset = 0;
    while (offset + magic.size() <= bytes.size()) {
        const void* const hit = memmem(bytes.data() + offset, bytes.size() - offset, magic.data(), magic.size());
        if (hit == nullptr) {
            return;
        }
        offset = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - bytes.data());
        const std::uint64_t length = resealAt(bytes, offset, overrun);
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
