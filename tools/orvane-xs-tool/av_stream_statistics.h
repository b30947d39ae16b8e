#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wire/av_packet.h"

namespace vexlor::xs::tool {

// What a receiver can tell of an AV packet stream from its packet headers and their arrival times alone:
// counts, repeats, sequence gaps, and how late each video packet arrived for its presentation time. It
// goes on counting past a gap; judging the stream strictly is the assembler's job.
class AvStreamStatistics {
public:
    // Counts the packets this chunk completes; arrivalNs (CLOCK_MONOTONIC) is when it arrived. A header
    // that does not decode ends the counting, and headerFailure() says why.
    void push(std::span<const std::uint8_t> chunk, std::int64_t arrivalNs);

    std::uint64_t audioPackets() const { return audioPackets_; }
    std::uint64_t videoPackets() const { return videoPackets_; }
    std::uint64_t repeatedVideoPackets() const { return repeatedVideoPackets_; }
    std::uint64_t bytes() const { return bytes_; }
    std::uint64_t firstSequence() const { return firstSequence_; }
    std::uint64_t lastSequence() const { return lastSequence_; }
    // Packets whose sequence was not the previous one + 1, and the numbers skipped over.
    std::uint64_t gaps() const { return gaps_; }
    std::uint64_t missingPackets() const { return missingPackets_; }
    const std::string& firstGap() const { return firstGap_; }  // "after 41 came 43"; "" without gaps
    const std::string& headerFailure() const { return headerFailure_; }
    // Bytes of a packet not yet complete: non-zero at the end of a stream that stopped inside one.
    std::uint64_t bufferedBytes() const { return headerFill_ + payloadSeen_; }

    struct Lateness {
        double p50Ms = 0.0;
        double p99Ms = 0.0;
        double maxMs = 0.0;
    };
    // Each video packet's arrival minus its presentation time, less the smallest such difference of the
    // stream: how much later than the stream's promptest packet each one came (the two clocks differ by an
    // origin the receiver cannot see). Nearest-rank percentiles; empty without video.
    std::optional<Lateness> lateness() const;

private:
    void count(const AvPacketHeader& header, std::int64_t arrivalNs);

    std::array<std::uint8_t, avPacketHeaderBytes> header_{};
    std::size_t headerFill_ = 0;
    AvPacketHeader pending_;
    std::uint64_t payloadSeen_ = 0;

    std::uint64_t audioPackets_ = 0;
    std::uint64_t videoPackets_ = 0;
    std::uint64_t repeatedVideoPackets_ = 0;
    std::uint64_t bytes_ = 0;
    std::uint64_t firstSequence_ = 0;
    std::uint64_t lastSequence_ = 0;
    std::uint64_t gaps_ = 0;
    std::uint64_t missingPackets_ = 0;
    std::string firstGap_;
    std::string headerFailure_;
    std::vector<std::int64_t> arrivalMinusPresentationNs_;
};

}  // namespace vexlor::xs::tool
