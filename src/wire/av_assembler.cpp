/*
 * Reassembles AV packets from arbitrarily cut chunks. Each push runs its bytes through two stages:
 * it fills the fixed header, decodes it, then gathers exactly payloadLength bytes and completes
 * and checks the packet. checkContinuity compares each finished packet with state kept across
 * pushes (sequence, generation, profile, the last audio and the last video packet) and updates
 * that state only after every check has passed. Any exception raised while assembling is stored
 * and rethrown by every later push.
 */
#include "wire/av_assembler.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "platform/failure.h"

namespace vexlor::xs {

// Views the same bytes as uint8_t without copying, so both overloads share one path.
std::vector<AvPacket> AvPacketAssembler::push(std::span<const std::byte> chunk) {
    return push(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()));
}

// The chunk bound is checked before the try block, so an oversized chunk is refused without being
// recorded in failure_.
std::vector<AvPacket> AvPacketAssembler::push(std::span<const std::uint8_t> chunk) {
    if (failure_) {
        std::rethrow_exception(failure_);
    }
    if (chunk.size() > maxChunkBytes) {
        fail("AV input chunk exceeds its byte bound.");
    }
    try {
        return assemble(chunk);
    } catch (...) {
        // Half-assembled state must never be read as a stream position again.
        failure_ = std::current_exception();
        throw;
    }
}

// Loops until the chunk is used up. A packet may span several chunks, and one chunk may finish
// several packets. Example: a 100-byte chunk leaves headerFill_ at 100. A following 150-byte chunk
// takes the last 92 header bytes, decodes the header, and puts the remaining 58 bytes into
// payload_.
std::vector<AvPacket> AvPacketAssembler::assemble(std::span<const std::uint8_t> chunk) {
    std::vector<AvPacket> packets;
    while (!chunk.empty()) {
        // headerFill_ equals the header size exactly while a payload is being gathered, so this
        // branch runs only at a packet boundary.
        if (headerFill_ < header_.size()) {
            const std::size_t take = std::min(header_.size() - headerFill_, chunk.size());
            std::copy_n(chunk.begin(), take, header_.begin() + static_cast<std::ptrdiff_t>(headerFill_));
            headerFill_ += take;
            chunk = chunk.subspan(take);
            if (headerFill_ < header_.size()) {
                break;
            }
            // A header defect is reported as soon as its last byte arrives, before any payload.
            pendingHeader_ = decodeAvPacketHeader(header_);
            // Reserving the declared length once lets the payload grow in place without
            // reallocating as pieces arrive.
            payload_.reserve(pendingHeader_.payloadLength);
        }
        // The header's bounds keep payloadLength at or above 1, so take can be 0 only when the
        // chunk is empty.
        const std::size_t take = std::min<std::size_t>(pendingHeader_.payloadLength - payload_.size(), chunk.size());
        payload_.insert(payload_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(take));
        chunk = chunk.subspan(take);
        if (payload_.size() == pendingHeader_.payloadLength) {
            // std::exchange hands the gathered bytes to the packet and leaves payload_ empty for
            // the next one. completeAvPacket then checks the length, the CRC and the samples.
            AvPacket packet = completeAvPacket(pendingHeader_, std::exchange(payload_, {}));
            // Resetting here makes the next byte start a new header, and bufferedBytes report 0
            // between packets.
            headerFill_ = 0;
            checkContinuity(packet);
            packets.push_back(std::move(packet));
        }
    }
    return packets;
}

// Sequence numbers count across audio and video together, so each packet must follow the previous
// one of either kind by exactly 1. A last sequence at the uint64 maximum is refused rather than
// wrapped.
void AvPacketAssembler::checkContinuity(const AvPacket& packet) {
    if (started_) {
        if (packet.sourceGeneration != sourceGeneration_ || packet.profileId != profileId_) {
            fail("AV generation or profile changed within a stream.");
        }
        if (lastSequence_ == std::numeric_limits<std::uint64_t>::max() || packet.sequence != lastSequence_ + 1) {
            fail("AV sequence gap or replay.");
        }
    }
    if (packet.mediaKind == avMediaAudio) {
        if (packet.captureTimeNs != packet.presentationTimeNs) {
            fail("AV audio must retain its source clock.");
        }
        // Audio sample positions must chain exactly. Example: a packet at position 0 with 960
        // frames sets nextSamplePosition_ to 960, so the next audio packet must start at 960.
        if (audioSeen_ && (packet.samplePosition != nextSamplePosition_ ||
                           packet.presentationTimeNs <= lastAudio_.presentationTimeNs)) {
            fail("AV audio source discontinuity or timestamp regression.");
        }
        lastAudio_ = packet;
        audioSeen_ = true;
        nextSamplePosition_ = packet.samplePosition + packet.frameCount;
    } else {
        if (packet.captureTimeNs > packet.presentationTimeNs) {
            fail("AV video presentation precedes its source capture.");
        }
        if (videoSeen_) {
            if (packet.presentationTimeNs <= lastVideo_.presentationTimeNs) {
                fail("AV video presentation timestamp regressed.");
            }
            if (packet.width != lastVideo_.width || packet.height != lastVideo_.height ||
                packet.fpsNumerator != lastVideo_.fpsNumerator || packet.fpsDenominator != lastVideo_.fpsDenominator) {
                fail("AV video source shape changed within a generation.");
            }
            // This cannot underflow, because the check above has already refused any step that is
            // not positive.
            const std::uint64_t stepNs = packet.presentationTimeNs - lastVideo_.presentationTimeNs;
            // The step may differ from the previous duration by at most 1 ns. Example: at
            // 60000/1001 fps the duration is 16,683,333 ns, so a step of 16,683,332 through
            // 16,683,334 ns passes.
            if (stepNs + 1 < lastVideo_.durationNs || stepNs > lastVideo_.durationNs + 1) {
                fail("AV video presentation cadence has a gap.");
            }
            const bool repeated = (packet.flags & avFlagRepeatedCapture) != 0;
            // A repeated capture must reuse the previous capture time exactly. Any other video
            // packet must have a later capture time than the one before it.
            if (repeated ? packet.captureTimeNs != lastVideo_.captureTimeNs
                         : packet.captureTimeNs <= lastVideo_.captureTimeNs) {
                fail("AV repeated capture flag differs from source timing.");
            }
        }
        lastVideo_ = packet;
        videoSeen_ = true;
    }
    // The shared identity fields are written only after all checks pass, so a failing packet never
    // becomes the reference for the next one.
    started_ = true;
    sourceGeneration_ = packet.sourceGeneration;
    profileId_ = packet.profileId;
    lastSequence_ = packet.sequence;
}

}  // namespace vexlor::xs
