/*
 * Encodes, decodes and validates version-2 AV packets: a 192-byte little-endian header protected
 * by its own CRC, followed by a payload with a separate CRC. Decoding runs in steps so a streaming
 * reader can act on the header before its payload arrives. decodeAvPacketHeader checks framing,
 * CRC and the canonical zero bytes, then checkAvPacketFields bounds the fields; completeAvPacket
 * checks the payload, and validateAvPacket checks its contents. Encoding validates the packet
 * first and writes every reserved byte as zero, the form the decoder demands.
 */
#include "wire/av_packet.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "platform/failure.h"
#include "wire/crc32.h"
#include "wire/little_endian.h"
#include "wire/vxlf_frame.h"

namespace vexlor::xs {

namespace {

constexpr std::uint8_t packetVersion = 2;
// The header CRC occupies bytes 64 to 67, and byte 68 holds the profile length.
constexpr std::size_t headerCrcOffset = 64;
constexpr std::size_t profileOffset = 69;
// The profile occupies bytes 69 to 99, which is room for exactly maxProfileBytes (31) bytes;
// unused bytes there must be zero.
constexpr std::size_t profileEnd = 100;
// The fixed video format bytes occupy offsets 116 to 122, and bytes 123 to 143 must be zero.
constexpr std::size_t videoFormatOffset = 116;
// Bit depth 10, 4:2:2, yuv422p10le, BT.709 primaries, transfer and matrix, limited range.
constexpr std::array<std::uint8_t, 7> videoFormat{0x0A, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01};
constexpr std::uint16_t audioSampleFormatFloat = 1;
constexpr std::size_t maxProfileBytes = 31;
// This is 604,801 seconds in nanoseconds, the upper bound for capture and presentation times.
constexpr std::uint64_t maxMediaTimeNs = 604'801'000'000'000;
// 100 ms, which matches 4,800 audio frames at 48 kHz.
constexpr std::uint64_t maxDurationNs = 100'000'000;
constexpr std::uint64_t maxVideoPayloadBytes = 32ull * 1024 * 1024;
constexpr std::uint32_t audioSampleRate = 48'000;
constexpr std::uint16_t audioChannels = 2;
constexpr std::uint32_t maxAudioFrames = 4'800;
// One stereo frame of 32-bit floats: 2 channels times 4 bytes.
constexpr std::uint64_t audioFrameBytes = 8;
constexpr std::uint64_t nsPerSecond = 1'000'000'000;

// The profile alphabet is ASCII letters, digits, underscore and hyphen. Any other byte, including
// a non-ASCII one, is refused.
bool isProfileByte(std::uint8_t byte) {
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
           byte == '_' || byte == '-';
}

bool allZero(const std::uint8_t* bytes, std::size_t count) {
    return std::all_of(bytes, bytes + count, [](std::uint8_t byte) { return byte == 0; });
}

}  // namespace

// Shared by header decoding, with the declared length, and by validateAvPacket, with the real
// payload size. The same bounds therefore hold whether or not the payload is present. A generation
// made entirely of zero bytes is refused.
void checkAvPacketFields(const AvPacketFields& packet, std::uint64_t payloadLength) {
    const bool generationEmpty = allZero(packet.sourceGeneration.data(), packet.sourceGeneration.size());
    const auto* profile = reinterpret_cast<const std::uint8_t*>(packet.profileId.data());
    if (generationEmpty || packet.profileId.empty() || packet.profileId.size() > maxProfileBytes ||
        !std::all_of(profile, profile + packet.profileId.size(), isProfileByte)) {
        fail("Invalid AV source generation or profile.");
    }
    if (packet.captureTimeNs > maxMediaTimeNs || packet.presentationTimeNs > maxMediaTimeNs || packet.durationNs == 0 ||
        packet.durationNs > maxDurationNs) {
        fail("Invalid AV timing.");
    }
    if (packet.mediaKind == avMediaVideo) {
        // Video may use only flag bits 0 and 1, must have an even width, and must leave every
        // audio field at zero.
        if ((packet.flags & ~0x03u) != 0 || packet.width < 2 || packet.width > 8'192 || packet.width % 2 != 0 ||
            packet.height < 1 || packet.height > 4'320 || packet.fpsNumerator < 1 || packet.fpsNumerator > 120'000 ||
            packet.fpsDenominator < 1 || packet.fpsDenominator > 10'000 || payloadLength < 1 ||
            payloadLength > maxVideoPayloadBytes || packet.sampleRate != 0 || packet.channels != 0 ||
            packet.frameCount != 0 || packet.samplePosition != 0) {
            fail("Invalid AV video format or length.");
        }
        // The product is computed in 64 bits; at most it is 10,000 times 10^9, so it cannot
        // overflow. Example: 60000/1001 gives 1001 times 10^9 divided by 60000, which truncates to
        // 16,683,333 ns, so the duration must be 16,683,333 or 16,683,334.
        const std::uint64_t cadenceNs = packet.fpsDenominator * nsPerSecond / packet.fpsNumerator;
        if (packet.durationNs < cadenceNs || packet.durationNs > cadenceNs + 1) {
            fail("AV video duration differs from cadence.");
        }
        return;
    }
    if (packet.mediaKind == avMediaAudio) {
        // Audio may carry only the privacy flag. The payload must be exactly 8 bytes per frame.
        // The last condition keeps samplePosition plus frameCount from overflowing, which the
        // assembler relies on when it computes the next position.
        if ((packet.flags & ~avFlagPrivacy) != 0 || packet.sampleRate != audioSampleRate ||
            packet.channels != audioChannels || packet.frameCount < 1 || packet.frameCount > maxAudioFrames ||
            payloadLength != packet.frameCount * audioFrameBytes || packet.width != 0 || packet.height != 0 ||
            packet.fpsNumerator != 0 || packet.fpsDenominator != 0 ||
            packet.samplePosition > std::numeric_limits<std::uint64_t>::max() - packet.frameCount) {
            fail("Invalid AV audio format or length.");
        }
        // Example: 960 frames give 960 times 10^9 divided by 48,000, or 20,000,000 ns exactly.
        // 1,000 frames truncate to 20,833,333, so 20,833,334 is also accepted.
        const std::uint64_t spanNs = packet.frameCount * nsPerSecond / audioSampleRate;
        if (packet.durationNs < spanNs || packet.durationNs > spanNs + 1) {
            fail("AV audio duration differs from sample count.");
        }
        return;
    }
    fail("Invalid AV media kind.");
}

namespace {

// The CRC covers the whole header with its own field zeroed, so encoding and decoding compute it
// the same way. The copy is needed because the input is read-only.
std::uint32_t packetHeaderCrc(const std::uint8_t* header) {
    std::array<std::uint8_t, avPacketHeaderBytes> copy;
    std::memcpy(copy.data(), header, copy.size());
    std::memset(copy.data() + headerCrcOffset, 0, 4);
    return crc32(copy);
}

}  // namespace

// The header CRC is checked before any field is read, so values from a corrupted header are never
// interpreted. The remaining checks demand one canonical encoding: a profile length from 1 to 31,
// zero bytes after the profile up to offset 100, and zero bytes from 144 to 191.
AvPacketHeader decodeAvPacketHeader(std::span<const std::uint8_t> bytes) {
    namespace le = little_endian;
    if (bytes.size() < avPacketHeaderBytes) {
        fail("Incomplete AV header.");
    }
    const std::uint8_t* const data = bytes.data();
    if (std::memcmp(data, vxlfMagic.data(), vxlfMagic.size()) != 0) {
        fail("Invalid AV magic.");
    }
    if (data[4] != packetVersion || data[5] != avPacketHeaderBytes) {
        fail("AV receiver requires VXLF v2 and exact header length.");
    }
    if (le::read32(data + headerCrcOffset) != packetHeaderCrc(data)) {
        fail("Invalid AV header CRC.");
    }
    const std::size_t profileLength = data[68];
    if (profileLength < 1 || profileLength > maxProfileBytes ||
        !allZero(data + profileOffset + profileLength, profileEnd - profileOffset - profileLength) ||
        !allZero(data + 144, avPacketHeaderBytes - 144)) {
        fail("Noncanonical AV reserved bytes.");
    }
    AvPacketHeader header;
    header.mediaKind = data[6];
    header.flags = data[7];
    header.sequence = le::read64(data + 8);
    std::memcpy(header.sourceGeneration.data(), data + 16, header.sourceGeneration.size());
    header.captureTimeNs = le::read64(data + 32);
    header.presentationTimeNs = le::read64(data + 40);
    header.durationNs = le::read64(data + 48);
    header.profileId.assign(reinterpret_cast<const char*>(data + profileOffset), profileLength);
    // Each media kind fixes the other kind's region. For video, the format bytes must match
    // exactly and bytes 123 to 143 must be zero. For audio, bytes 100 to 123 must be zero and the
    // sample format must be float. A kind that is neither is left to checkAvPacketFields to
    // refuse.
    if (header.mediaKind == avMediaVideo) {
        if (!std::equal(videoFormat.begin(), videoFormat.end(), data + videoFormatOffset) ||
            !allZero(data + 123, 144 - 123)) {
            fail("Invalid AV video format.");
        }
        header.width = le::read32(data + 100);
        header.height = le::read32(data + 104);
        header.fpsNumerator = le::read32(data + 108);
        header.fpsDenominator = le::read32(data + 112);
    } else if (header.mediaKind == avMediaAudio) {
        if (!allZero(data + 100, 124 - 100) || le::read16(data + 130) != audioSampleFormatFloat) {
            fail("Invalid AV audio format.");
        }
        header.sampleRate = le::read32(data + 124);
        header.channels = le::read16(data + 128);
        header.frameCount = le::read32(data + 132);
        header.samplePosition = le::read64(data + 136);
    }
    // Lengths and CRC are read last, and every field is bounded before the header is returned. The
    // assembler can therefore reserve payloadLength safely, since it is at most 32 MiB.
    header.payloadLength = le::read32(data + 56);
    header.payloadCrc = le::read32(data + 60);
    checkAvPacketFields(header, header.payloadLength);
    return header;
}

// The payload's size and CRC are checked before the packet is built. The slicing assignment then
// copies every field except payloadLength and payloadCrc.
AvPacket completeAvPacket(const AvPacketHeader& header, std::vector<std::uint8_t> payload) {
    if (payload.size() != header.payloadLength) {
        fail("AV packet must contain its exact payload.");
    }
    if (crc32(payload) != header.payloadCrc) {
        fail("Invalid AV payload CRC.");
    }
    AvPacket packet;
    static_cast<AvPacketFields&>(packet) = header;
    packet.payload = std::move(payload);
    validateAvPacket(packet);
    return packet;
}

AvPacket decodeAvPacket(std::span<const std::uint8_t> bytes) {
    const AvPacketHeader header = decodeAvPacketHeader(bytes);
    // The sum is formed in 64 bits so that the exact-size comparison cannot wrap.
    if (bytes.size() != avPacketHeaderBytes + std::uint64_t{header.payloadLength}) {
        fail("AV packet must contain its exact payload.");
    }
    return completeAvPacket(header, std::vector<std::uint8_t>(bytes.begin() + avPacketHeaderBytes, bytes.end()));
}

// For audio, the fields are checked against the real payload size, which guarantees a multiple of
// 8 bytes. The 4-byte stride therefore visits each sample exactly once.
void validateAvPacket(const AvPacket& packet) {
    checkAvPacketFields(packet, packet.payload.size());
    if (packet.mediaKind != avMediaAudio) {
        return;
    }
    const std::uint8_t* const samples = packet.payload.data();
    const std::size_t size = packet.payload.size();
    // Silence here means all bytes are zero. A negative zero has a nonzero sign byte, so it is
    // refused.
    if ((packet.flags & avFlagPrivacy) != 0 && !allZero(samples, size)) {
        fail("Privacy audio must be silence.");
    }
    for (std::size_t offset = 0; offset + 4 <= size; offset += 4) {
        // All exponent bits set is an infinity or a NaN, whatever the mantissa.
        if ((little_endian::read32(samples + offset) & 0x7F800000u) == 0x7F800000u) {
            fail("Nonfinite AV PCM sample.");
        }
    }
}

// Validating first means the uint32 casts below never truncate: payloads are at most 32 MiB. The
// zero-initialised array leaves every reserved byte and the CRC field at zero before the CRC is
// computed at the end.
std::array<std::uint8_t, avPacketHeaderBytes> encodeAvPacketHeader(const AvPacket& packet) {
    namespace le = little_endian;
    validateAvPacket(packet);
    std::array<std::uint8_t, avPacketHeaderBytes> header{};
    std::uint8_t* const data = header.data();
    std::memcpy(data, vxlfMagic.data(), vxlfMagic.size());
    data[4] = packetVersion;
    data[5] = static_cast<std::uint8_t>(avPacketHeaderBytes);
    data[6] = packet.mediaKind;
    data[7] = packet.flags;
    le::write64(data + 8, packet.sequence);
    std::memcpy(data + 16, packet.sourceGeneration.data(), packet.sourceGeneration.size());
    le::write64(data + 32, packet.captureTimeNs);
    le::write64(data + 40, packet.presentationTimeNs);
    le::write64(data + 48, packet.durationNs);
    le::write32(data + 56, static_cast<std::uint32_t>(packet.payload.size()));
    le::write32(data + 60, crc32(packet.payload));
    data[68] = static_cast<std::uint8_t>(packet.profileId.size());
    std::memcpy(data + profileOffset, packet.profileId.data(), packet.profileId.size());
    if (packet.mediaKind == avMediaVideo) {
        le::write32(data + 100, packet.width);
        le::write32(data + 104, packet.height);
        le::write32(data + 108, packet.fpsNumerator);
        le::write32(data + 112, packet.fpsDenominator);
        std::copy(videoFormat.begin(), videoFormat.end(), data + videoFormatOffset);
    } else {
        le::write32(data + 124, packet.sampleRate);
        le::write16(data + 128, packet.channels);
        le::write16(data + 130, audioSampleFormatFloat);
        le::write32(data + 132, packet.frameCount);
        le::write64(data + 136, packet.samplePosition);
    }
    le::write32(data + headerCrcOffset, packetHeaderCrc(data));
    return header;
}

// Builds one contiguous buffer: the header bytes first, then the payload, copied once after a
// single reservation.
std::vector<std::uint8_t> encodeAvPacket(const AvPacket& packet) {
    const auto header = encodeAvPacketHeader(packet);
    std::vector<std::uint8_t> bytes;
    bytes.reserve(header.size() + packet.payload.size());
    bytes.assign(header.begin(), header.end());
    bytes.insert(bytes.end(), packet.payload.begin(), packet.payload.end());
    return bytes;
}

}  // namespace vexlor::xs
