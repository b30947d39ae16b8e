#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <vector>

#include "wire/av_packet.h"

namespace vexlor::xs {

// Cuts one connection's AV packets out of its chunks, decodes them strictly and holds each to the
// continuity of its stream. The link is reliable, so the first defect is a failure, never a resync; a
// failed assembler is discarded with its stream.
class AvPacketAssembler {
public:
    static constexpr std::size_t maxChunkBytes = 65'536;

    std::vector<AvPacket> push(std::span<const std::uint8_t> chunk);
    std::vector<AvPacket> push(std::span<const std::byte> chunk);

    // Bytes of an incomplete packet held back; 0 between packets.
    std::uint64_t bufferedBytes() const { return headerFill_ + payload_.size(); }

private:
    std::vector<AvPacket> assemble(std::span<const std::uint8_t> chunk);
    void checkContinuity(const AvPacket& packet);

    std::exception_ptr failure_;  // the first failure, rethrown by every later push

    // The packet being assembled: its header bytes, then its payload gathered straight into the vector
    // the packet will own.
    std::array<std::uint8_t, avPacketHeaderBytes> header_{};
    std::size_t headerFill_ = 0;
    AvPacketHeader pendingHeader_;
    std::vector<std::uint8_t> payload_;

    bool started_ = false;
    bool audioSeen_ = false;
    bool videoSeen_ = false;
    std::array<std::uint8_t, 16> sourceGeneration_{};
    std::string profileId_;
    std::uint64_t lastSequence_ = 0;
    std::uint64_t nextSamplePosition_ = 0;
    AvPacketFields lastAudio_;  // the packet without its payload
    AvPacketFields lastVideo_;
};

}  // namespace vexlor::xs
