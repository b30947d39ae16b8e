#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vexlor::xs {

inline constexpr std::size_t avPacketHeaderBytes = 192;
inline constexpr std::uint8_t avMediaVideo = 1;
inline constexpr std::uint8_t avMediaAudio = 2;
inline constexpr std::uint8_t avFlagRepeatedCapture = 0x01;
inline constexpr std::uint8_t avFlagPrivacy = 0x04;

// Everything an AV packet header says besides its payload's length and CRC.
struct AvPacketFields {
    std::uint8_t mediaKind = 0;
    std::uint8_t flags = 0;
    std::uint64_t sequence = 0;
    std::array<std::uint8_t, 16> sourceGeneration{};
    std::uint64_t captureTimeNs = 0;
    std::uint64_t presentationTimeNs = 0;
    std::uint64_t durationNs = 0;
    std::string profileId;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fpsNumerator = 0;
    std::uint32_t fpsDenominator = 0;
    std::uint32_t sampleRate = 0;
    std::uint32_t frameCount = 0;
    std::uint16_t channels = 0;
    std::uint64_t samplePosition = 0;
};

// One version-2 AV packet: program video (a JPEG XS access unit) or program audio (stereo float PCM).
struct AvPacket : AvPacketFields {
    std::vector<std::uint8_t> payload;
};

// The packet's header as decoded, before its payload has arrived.
struct AvPacketHeader : AvPacketFields {
    std::uint32_t payloadLength = 0;
    std::uint32_t payloadCrc = 0;
};

// The bounds every packet obeys, checked against the given payload length.
void checkAvPacketFields(const AvPacketFields& fields, std::uint64_t payloadLength);

AvPacketHeader decodeAvPacketHeader(std::span<const std::uint8_t> bytes);
// bytes must hold exactly one packet.
AvPacket decodeAvPacket(std::span<const std::uint8_t> bytes);
// The tail of decodeAvPacket for a header decoded earlier and a payload gathered apart from it, so a
// payload that arrives in pieces is copied only once.
AvPacket completeAvPacket(const AvPacketHeader& header, std::vector<std::uint8_t> payload);

void validateAvPacket(const AvPacket& packet);
std::vector<std::uint8_t> encodeAvPacket(const AvPacket& packet);
// The 192 header bytes of encodeAvPacket, for writers that send the payload from where it already is.
std::array<std::uint8_t, avPacketHeaderBytes> encodeAvPacketHeader(const AvPacket& packet);

}  // namespace vexlor::xs
