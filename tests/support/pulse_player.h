#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vexlor::xs::test {

// An independent witness on the test's side: a libpulse playback stream of its own that plays numbered
// frames on a sink (frame n, counted from 1, is left = n, right = -n, exact in float up to 2^24) and
// records the stream's timing, which tells when each frame played.
class PulsePlayer {
public:
    // The frame at stream position `positionFrames` (numbered frame n is position lead-in + n - 1) played at `timeNs`
    // on the steady clock; the position is fractional since the sink's latency is in microseconds.
    struct Reading {
        double positionFrames = 0;
        std::int64_t timeNs = 0;
    };

    // Numbered frames after `leadInFrames` of silence: a stream joining a running sink makes it rewind,
    // and the silence takes that.
    PulsePlayer(const std::string& sinkName, std::uint64_t frameCount, std::uint64_t leadInFrames = 0);
    ~PulsePlayer();
    PulsePlayer(const PulsePlayer&) = delete;
    PulsePlayer& operator=(const PulsePlayer&) = delete;

    // Readings taken while the stream played numbered frames.
    std::vector<Reading> readings() const;
    // When frame `frameNumber` played, from the reading nearest to it; 0 when there is none.
    std::int64_t playedAtNs(std::uint64_t frameNumber) const;
    bool allWritten() const;
    // Times the sink ran dry of numbered frames before they were all played (the end counts once).
    int underflows() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vexlor::xs::test
