#pragma once

#include <cstdint>
#include <deque>
#include <optional>

namespace vexlor::xs {

// The time model of captured audio: a frame's time is its position on a sample clock, anchor +
// position / rate, on the source clock in 100-ns units. Times computed afresh from every timing
// reading jump backwards while a stream's latency settles; this clock anchors only once consecutive
// readings agree on where frame 0 lies, and then follows fresh readings by a bounded slew toward their
// median, so its times never step and strictly increase. Pure arithmetic: no threads, no I/O, no clock
// reads.
class AudioSampleClock {
public:
    struct Settings {
        std::uint32_t sampleRate = 48'000;
        // Anchored once this many consecutive readings place frame 0 within the tolerance of each other.
        std::uint32_t settleReadings = 3;
        std::int64_t settleTolerance100ns = 10'000;  // 1 ms
        // The readings whose median the clock is steered toward.
        std::uint32_t steeringReadings = 15;
        // How fast the clock may be steered: 100-ns units per second of audio.
        std::int64_t maxSlew100nsPerSecond = 10'000;  // 1 ms per second
    };

    // One timing reading of the stream: frame `positionFrames` is at the device at `time100ns` on the
    // source clock.
    struct Reading {
        std::uint64_t positionFrames = 0;
        std::int64_t time100ns = 0;
    };

    AudioSampleClock() : AudioSampleClock(Settings{}) {}
    explicit AudioSampleClock(const Settings& settings);

    // Offers a reading; before the clock is anchored it only counts towards settling.
    void observe(const Reading& reading);
    bool anchored() const { return anchorSub_.has_value(); }

    // The time of a frame position, steering the slew by the frames passed since the last call; empty
    // when not anchored or when the position lies before the last one asked for.
    std::optional<std::int64_t> timeOf(std::uint64_t positionFrames);

    // The time of a position with the correction as it stands, steering nothing; empty when not anchored.
    std::optional<std::int64_t> peekTimeOf(std::uint64_t positionFrames) const;

    // How far the clock's current time of a reading's position lies from the reading (positive: the
    // clock is later), in 100-ns units; empty when not anchored.
    std::optional<std::int64_t> errorOf(const Reading& reading) const;

private:
    // Where a reading puts frame 0, in units of 100 ns / sampleRate, so that a frame is exactly 10^7.
    std::int64_t zeroSub(const Reading& reading) const;
    std::int64_t floorToTime100ns(std::int64_t sub) const;

    Settings settings_;
    std::deque<std::int64_t> recentZeroSub_;
    std::optional<std::int64_t> anchorSub_;
    std::int64_t correctionSub_ = 0;
    std::int64_t targetCorrectionSub_ = 0;
    std::optional<std::uint64_t> lastPosition_;
};

}  // namespace vexlor::xs
