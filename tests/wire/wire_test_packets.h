/*
 * Builds AvPacket values for tests. basePacket sets the sequence, a fixed source generation and
 * the profile id. videoPacket and audioPacket add the media kind, the times and either picture
 * geometry or audio format, then fill a payload from the sequence or the sample count.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "wire/av_packet.h"

namespace vexlor::xs::test {

inline AvPacket basePacket(std::uint64_t sequence) {
    AvPacket packet;
    packet.sequence = sequence;
    for (std::uint8_t index = 0; index < 16; ++index) {
        // Every packet gets the same generation bytes 0xA0 to 0xAF, so packets built here always
        // share one source generation.
        packet.sourceGeneration[index] = static_cast<std::uint8_t>(0xA0 + index);
    }
    packet.profileId = "program-main_1";
    return packet;
}

// 1080p25 video presented at ptsNs, captured at captureNs.
inline AvPacket videoPacket(std::uint64_t sequence, std::uint64_t ptsNs, std::uint64_t captureNs,
                            std::size_t payloadSize = 100) {
    AvPacket packet = basePacket(sequence);
    packet.mediaKind = avMediaVideo;
    packet.captureTimeNs = captureNs;
    packet.presentationTimeNs = ptsNs;
    // 40 ms is one picture at the 25/1 rate set below.
    packet.durationNs = 40'000'000;
    packet.width = 1920;
    packet.height = 1080;
    packet.fpsNumerator = 25;
    packet.fpsDenominator = 1;
    packet.payload.resize(payloadSize);
    for (std::size_t index = 0; index < payloadSize; ++index) {
        // Byte i is sequence + 13i modulo 256, so packets with different sequences carry different
        // payloads.
        packet.payload[index] = static_cast<std::uint8_t>(sequence + index * 13);
    }
    return packet;
}

// Stereo float audio whose times follow its sample position on the source clock.
inline AvPacket audioPacket(std::uint64_t sequence, std::uint64_t samplePosition, std::uint32_t frameCount = 480) {
    AvPacket packet = basePacket(sequence);
    packet.mediaKind = avMediaAudio;
    // The sample position is converted to ns at 48 kHz, multiplying before dividing to keep
    // precision: position 48000 gives 1'000'000'000 ns and position 480 gives 10'000'000 ns.
    packet.captureTimeNs = samplePosition * 1'000'000'000 / 48'000;
    packet.presentationTimeNs = packet.captureTimeNs;
    packet.durationNs = std::uint64_t{frameCount} * 1'000'000'000 / 48'000;
    packet.sampleRate = 48'000;
    packet.channels = 2;
    packet.frameCount = frameCount;
    packet.samplePosition = samplePosition;
    // 8 bytes per frame: two channels of 4-byte float.
    packet.payload.resize(std::size_t{frameCount} * 8);
    for (std::size_t sample = 0; sample < std::size_t{frameCount} * 2; ++sample) {
        // sample % 200 runs 0 to 199, so values ramp from -0.25 to 0.2475 in steps of 1/400 and
        // repeat every 200 interleaved samples.
        const float value = static_cast<float>(sample % 200) / 400.0f - 0.25f;
        std::memcpy(packet.payload.data() + sample * 4, &value, 4);
    }
    return packet;
}

}  // namespace vexlor::xs::test
