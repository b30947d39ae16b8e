/*
 * Implements the anchored sample clock. observe collects readings until their reported latencies
 * settle, anchors on the newest, and afterwards only sets the target correction from each reading.
 * timeOf moves the applied correction towards that target by at most the slew allowed for the
 * frames passed, then turns position plus correction into a 100-ns time. errorOf compares a
 * reading with the applied correction. Offsets stay in sub-units of 100 ns / sampleRate until the
 * last division, so nothing is rounded along the way.
 */
#include "audio/audio_sample_clock.h"

#include <algorithm>

namespace vexlor::xs {
namespace {

constexpr std::int64_t k100nsPerSecond = 10'000'000;

}  // namespace

AudioSampleClock::AudioSampleClock(const Settings& settings) : settings_(settings) {}

std::int64_t AudioSampleClock::uncorrectedOffsetSub(const Reading& reading) const {
    // Example at 48 kHz: a reading 48,000 frames and 10,000,100 units after the anchor gives
    // 10,000,100·48,000 − 48,000·10^7 = 4,800,000 sub-units, 100 units late.
    const auto frames = static_cast<std::int64_t>(reading.positionFrames - anchor_->positionFrames);
    return (reading.time100ns - anchor_->time100ns) * static_cast<std::int64_t>(settings_.sampleRate) -
           frames * k100nsPerSecond;
}

void AudioSampleClock::observe(const Reading& reading) {
    if (anchor_) {
        // A reading behind the anchor is ignored, since the unsigned frame difference would wrap.
        if (reading.positionFrames >= anchor_->positionFrames) {
            targetCorrectionSub_ = uncorrectedOffsetSub(reading);
        }
        return;
    }
    recent_.push_back(reading);
    while (recent_.size() > std::max<std::uint32_t>(settings_.settleReadings, 1)) recent_.pop_front();
    if (recent_.size() < std::max<std::uint32_t>(settings_.settleReadings, 1)) return;
    const auto [low, high] =
        std::minmax_element(recent_.begin(), recent_.end(),
                            [](const Reading& a, const Reading& b) { return a.latency100ns < b.latency100ns; });
    // Until the spread fits the tolerance, the window just slides on with the next reading.
    if (high->latency100ns - low->latency100ns <= settings_.settleTolerance100ns) {
        anchor_ = reading;
        lastPosition_ = reading.positionFrames;
        recent_.clear();
    }
}

std::optional<std::int64_t> AudioSampleClock::timeOf(std::uint64_t positionFrames) {
    // Positions behind the last one timed are refused, so the slew is never applied backwards.
    if (!anchor_ || positionFrames < anchor_->positionFrames || positionFrames < lastPosition_) return std::nullopt;
    // One frame is 10^7 sub-units; the slew bound per frame follows from the bound per second.
    const std::int64_t maxStepSub =
        static_cast<std::int64_t>(positionFrames - lastPosition_) * settings_.maxSlew100nsPerSecond;
    // Example: 480 frames at 10,000 per second allow 4,800,000 sub-units, 100 units of 100 ns over
    // those 10 ms of audio.
    correctionSub_ += std::clamp(targetCorrectionSub_ - correctionSub_, -maxStepSub, maxStepSub);
    lastPosition_ = positionFrames;
    const auto frames = static_cast<std::int64_t>(positionFrames - anchor_->positionFrames);
    const std::int64_t offsetSub = frames * k100nsPerSecond + correctionSub_;
    const auto rate = static_cast<std::int64_t>(settings_.sampleRate);
    // Floor division, so that a negative correction near the anchor rounds the same way as a positive one.
    const std::int64_t offset100ns = offsetSub >= 0 ? offsetSub / rate : -((-offsetSub + rate - 1) / rate);
    return anchor_->time100ns + offset100ns;
}

std::optional<std::int64_t> AudioSampleClock::errorOf(const Reading& reading) const {
    if (!anchor_ || reading.positionFrames < anchor_->positionFrames) return std::nullopt;
    // Positive when the clock's time of the position is later than the reading's; the division
    // truncates towards zero.
    return (correctionSub_ - uncorrectedOffsetSub(reading)) / static_cast<std::int64_t>(settings_.sampleRate);
}

}  // namespace vexlor::xs
