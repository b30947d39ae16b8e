#pragma once

#include <cstdint>
#include <deque>
#include <optional>

namespace vexlor::xs {

// The time model of captured program audio: a packet's time is its position on a sample clock,
// anchor + position / 48 kHz, on the source clock in 100-ns units. Times computed afresh from every
// timing reading jump backwards while a stream's reported latency settles; this clock anchors once the
// latency has settled and then follows fresh readings only by a bounded slew, so its times never step
// and strictly increase. Pure arithmetic: no threads, no I/O, no clock reads.
class AudioSampleClock {
public:
    struct Settings {
        std::uint32_t sampleRate = 48'000;
        // Latency is settled once this many consecutive readings agree within the tolerance.
        std::uint32_t settleReadings = 3;
        std::int64_t settleTolerance100ns = 10'000;  // 1 ms
        // How fast the clock may be steered toward the readings: 100-ns units per second of audio.
        std::int64_t maxSlew100nsPerSecond = 10'000;  // 1 ms per second
    };

    // One timing reading of the stream: frame `positionFrames` is at the device at `time100ns` on the
    // source clock, with the stream's latency as the server reported it.
    struct Reading {
        std::uint64_t positionFrames = 0;
        std::int64_t time100ns = 0;
        std::int64_t latency100ns = 0;
    };

    AudioSampleClock() : AudioSampleClock(Settings{}) {}
    explicit AudioSampleClock(const Settings& settings);

    // Offers a reading; before the clock is anchored it only counts towards settling.
    void observe(const Reading& reading);
    // True once anchored: from then on every position can be timed.
    bool anchored() const { return anchor_.has_value(); }
    // The frame position the anchor was taken at (audio before it could not be timed).
    std::uint64_t anchorPosition() const { return anchor_ ? anchor_->positionFrames : 0; }

    // The time of a frame position at or after the anchor, steering the slew for the frames passed since
    // the last call; positions must not go backwards. Empty when not anchored or before the anchor.
    std::optional<std::int64_t> timeOf(std::uint64_t positionFrames);

    // How far the clock's time of a reading's position lies from the reading, in 100-ns units.
    std::optional<std::int64_t> errorOf(const Reading& reading) const;

private:
    // In units of 100 ns / sampleRate, so that one frame is exactly 10^7 of them.
    std::int64_t uncorrectedOffsetSub(const Reading& reading) const;

    Settings settings_;
    std::deque<Reading> recent_;
    std::optional<Reading> anchor_;
    std::int64_t correctionSub_ = 0;
    std::int64_t targetCorrectionSub_ = 0;
    std::uint64_t lastPosition_ = 0;
};

}  // namespace vexlor::xs
