#pragma once

#include <cstdint>
#include <vector>

#include "wire/av_packet.h"
#include "wire/vxlf_frame.h"
#include "wire/wire_test_frames.h"
#include "wire/wire_test_packets.h"

// Streams shaped like real traffic for the wire benchmarks, built from the tests' valid frames and packets.
namespace vexlor::xs::bench {

inline std::vector<std::uint8_t> vxlfStream(std::size_t frameBytes, std::size_t totalBytes) {
    const auto payload = test::patternPayload(frameBytes - vxlfHeaderBytes);
    std::vector<std::uint8_t> stream;
    stream.reserve(totalBytes + frameBytes);
    for (std::uint64_t frameId = 0; stream.size() < totalBytes; ++frameId) {
        const auto frame = encodeVxlfFrame(test::validFrameHeader(frameId), payload);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    return stream;
}

// 25 fps video presented 20 ms after capture; the index-th picture of the stream.
inline AvPacket videoPacket(std::uint64_t sequence, std::uint64_t index, std::size_t payloadBytes) {
    const std::uint64_t ptsNs = 100'000'000 + index * 40'000'000;
    return test::videoPacket(sequence, ptsNs, ptsNs - 20'000'000, payloadBytes);
}

// Video packets of one total size each; with audio, four 10 ms audio packets follow each 40 ms picture.
inline std::vector<std::uint8_t> avStream(std::size_t packetBytes, std::size_t totalBytes, bool withAudio) {
    std::vector<std::uint8_t> stream;
    stream.reserve(totalBytes + packetBytes);
    std::uint64_t sequence = 1;
    for (std::uint64_t index = 0; stream.size() < totalBytes; ++index) {
        const auto video = encodeAvPacket(videoPacket(sequence++, index, packetBytes - avPacketHeaderBytes));
        stream.insert(stream.end(), video.begin(), video.end());
        for (std::uint64_t block = 0; withAudio && block < 4; ++block) {
            const auto audio = encodeAvPacket(test::audioPacket(sequence++, (index * 4 + block) * 480));
            stream.insert(stream.end(), audio.begin(), audio.end());
        }
    }
    return stream;
}

}  // namespace vexlor::xs::bench
