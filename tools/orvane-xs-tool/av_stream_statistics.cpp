/*
 * Reads an AV packet byte stream chunk by chunk without keeping payloads. push gathers the
 * fixed-size header across chunk boundaries, decodes it into pending_, counts off that many
 * payload bytes and then hands the header to count. count keeps the sequence, gap and kind tallies
 * and records each video packet's arrival minus presentation time. lateness later sorts those
 * samples and turns them into percentiles.
 */
#include "av_stream_statistics.h"

#include <algorithm>
#include <cmath>
#include <exception>

namespace vexlor::xs::tool {
namespace {

double percentileMs(const std::vector<std::int64_t>& sortedNs, double percent) {
    // Nearest rank: with 10 values and 99 percent, ceil(9.9) = 10 picks the largest; the clamp
    // makes percent 0 pick the smallest instead of index -1.
    const auto rank = static_cast<std::size_t>(std::ceil(percent / 100.0 * static_cast<double>(sortedNs.size())));
    return static_cast<double>(sortedNs[std::clamp<std::size_t>(rank, 1, sortedNs.size()) - 1]) / 1e6;
}

}  // namespace

void AvStreamStatistics::push(std::span<const std::uint8_t> chunk, std::int64_t arrivalNs) {
    bytes_ += chunk.size();
    // One chunk can finish several packets, so this loops until the chunk is used up; after a
    // header fails to decode, every later byte is only added to bytes_.
    while (!chunk.empty() && headerFailure_.empty()) {
        if (headerFill_ < header_.size()) {
            const std::size_t take = std::min(header_.size() - headerFill_, chunk.size());
            std::copy_n(chunk.begin(), take, header_.begin() + static_cast<std::ptrdiff_t>(headerFill_));
            headerFill_ += take;
            chunk = chunk.subspan(take);
            // The chunk ended inside the header; the part already copied stays in header_ for the
            // next push.
            if (headerFill_ < header_.size()) {
                break;
            }
            try {
                pending_ = decodeAvPacketHeader(header_);
            } catch (const std::exception& error) {
                headerFailure_ = error.what();
                break;
            }
            payloadSeen_ = 0;
        }
        // Payload bytes are only counted. With a zero-length payload, take is 0 and the packet is
        // counted in the same pass that finished its header, even when the chunk ends there.
        const std::uint64_t take = std::min<std::uint64_t>(pending_.payloadLength - payloadSeen_, chunk.size());
        payloadSeen_ += take;
        chunk = chunk.subspan(static_cast<std::size_t>(take));
        if (payloadSeen_ == pending_.payloadLength) {
            // Every packet that a chunk finishes gets that chunk's arrival time.
            count(pending_, arrivalNs);
            headerFill_ = 0;
            payloadSeen_ = 0;
        }
    }
}

void AvStreamStatistics::count(const AvPacketHeader& header, std::int64_t arrivalNs) {
    if (audioPackets_ + videoPackets_ == 0) {
        firstSequence_ = header.sequence;
    } else if (header.sequence != lastSequence_ + 1) {
        if (firstGap_.empty()) {
            firstGap_ = "after " + std::to_string(lastSequence_) + " came " + std::to_string(header.sequence);
        }
        ++gaps_;
        // A sequence that goes back or repeats counts as a gap with nothing missing; 41 then 44
        // adds one gap and 2 missing packets.
        missingPackets_ += header.sequence > lastSequence_ ? header.sequence - lastSequence_ - 1 : 0;
    }
    lastSequence_ = header.sequence;
    if (header.mediaKind == avMediaVideo) {
        ++videoPackets_;
        repeatedVideoPackets_ += (header.flags & avFlagRepeatedCapture) != 0 ? 1 : 0;
        arrivalMinusPresentationNs_.push_back(arrivalNs - static_cast<std::int64_t>(header.presentationTimeNs));
    } else {
        ++audioPackets_;
    }
}

std::optional<AvStreamStatistics::Lateness> AvStreamStatistics::lateness() const {
    if (arrivalMinusPresentationNs_.empty()) {
        return std::nullopt;
    }
    std::vector<std::int64_t> sorted = arrivalMinusPresentationNs_;
    std::sort(sorted.begin(), sorted.end());
    const std::int64_t smallest = sorted.front();
    // Subtracting the smallest difference makes the promptest packet 0 ms, so the unknown offset
    // between the two clocks drops out.
    for (std::int64_t& value : sorted) value -= smallest;
    return Lateness{percentileMs(sorted, 50), percentileMs(sorted, 99), percentileMs(sorted, 100)};
}

}  // namespace vexlor::xs::tool
