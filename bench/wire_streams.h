#pragma once

#include <cstdint>
#include <vector>

#include "wire/av_packet.h"
#include "wire/vxlf_frame.h"

// Streams shaped like real traffic for the wire benchmarks.
namespace vexlor::xs::bench {

inline std::vector<std::uint8_t> vxlfStream(std::size_t frameBytes, std::size_t totalBytes) {
    VxlfFrameHeader header;
    header.profileId = "main-422-10";
    header.fpsNumerator = 50;
    header.fpsDenominator = 1;
    header.width = 1920;
    header.height = 1080;
    header.bitDepth = 10;
    header.chromaCode = 1;
    header.pixelFormatCode = 1;
    header.colorPrimariesCode = header.transferCode = header.matrixCode = header.colorRangeCode = 1;
    std::vector<std::uint8_t> payload(frameBytes - vxlfHeaderBytes);
    for (std::size_t index = 0; index < payload.size(); ++index) {
        payload[index] = static_cast<std::uint8_t>(index * 131 + (index >> 9));
    }
    std::vector<std::uint8_t> stream;
    stream.reserve(totalBytes + frameBytes);
    for (std::uint64_t frameId = 0; stream.size() < totalBytes; ++frameId) {
        header.frameId = frameId;
        const auto frame = encodeVxlfFrame(header, payload);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    return stream;
}

inline AvPacket videoPacket(std::uint64_t sequence, std::uint64_t index, std::size_t payloadBytes) {
    AvPacket packet;
    packet.mediaKind = avMediaVideo;
    packet.sequence = sequence;
    packet.sourceGeneration.fill(0x5A);
    packet.profileId = "program";
    packet.presentationTimeNs = 100'000'000 + index * 40'000'000;
    packet.captureTimeNs = packet.presentationTimeNs - 20'000'000;
    packet.durationNs = 40'000'000;
    packet.width = 1920;
    packet.height = 1080;
    packet.fpsNumerator = 25;
    packet.fpsDenominator = 1;
    packet.payload.resize(payloadBytes);
    for (std::size_t at = 0; at < payloadBytes; ++at) {
        packet.payload[at] = static_cast<std::uint8_t>(at * 131 + index);
    }
    return packet;
}

inline AvPacket audioPacket(std::uint64_t sequence, std::uint64_t samplePosition) {
    AvPacket packet;
    packet.mediaKind = avMediaAudio;
    packet.sequence = sequence;
    packet.sourceGeneration.fill(0x5A);
    packet.profileId = "program";
    packet.presentationTimeNs = packet.captureTimeNs = samplePosition * 1'000'000'000 / 48'000;
    packet.durationNs = 10'000'000;
    packet.sampleRate = 48'000;
    packet.channels = 2;
    packet.frameCount = 480;
    packet.samplePosition = samplePosition;
    packet.payload.assign(480 * 8, 0);
    for (std::size_t sample = 0; sample < 960; ++sample) {
        packet.payload[sample * 4 + 3] = 0x3E;  // small positive floats
        packet.payload[sample * 4 + 1] = static_cast<std::uint8_t>(sample);
    }
    return packet;
}

// Video packets of one total size each; with audio, four 10 ms audio packets follow each 40 ms picture.
inline std::vector<std::uint8_t> avStream(std::size_t packetBytes, std::size_t totalBytes, bool withAudio) {
    std::vector<std::uint8_t> stream;
    stream.reserve(totalBytes + packetBytes);
    std::uint64_t sequence = 1;
    for (std::uint64_t index = 0; stream.size() < totalBytes; ++index) {
        const auto video = encodeAvPacket(videoPacket(sequence++, index, packetBytes - avPacketHeaderBytes));
        stream.insert(stream.end(), video.begin(), video.end());
        for (int block = 0; withAudio && block < 4; ++block) {
            const auto audio = encodeAvPacket(audioPacket(sequence++, (index * 4 + block) * 480));
            stream.insert(stream.end(), audio.begin(), audio.end());
        }
    }
    return stream;
}

}  // namespace vexlor::xs::bench
