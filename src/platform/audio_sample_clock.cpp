/*
 * Turns the stream's timing readings into frame times that do not jump back. observe keeps a
 * window of where each reading puts frame 0 and anchors at its median once the spread is within
 * tolerance; after that it only moves a target correction. timeOf moves the applied correction
 * toward that target by a step bounded by the frames passed, while peekTimeOf and errorOf read
 * anchor plus correction without moving it. All arithmetic is in sub-units of 100 ns / sampleRate,
 * so whole frames add exactly.
 */
#include "platform/audio_sample_clock.h"

#include <algorithm>
#include <vector>

namespace vexlor::xs {
namespace {

constexpr std::int64_t kSubPerFrame = 10'000'000;

std::int64_t medianOf(const std::deque<std::int64_t>& values) {
    std::vector<std::int64_t> sorted(values.begin(), values.end());
    const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
    std::nth_element(sorted.begin(), middle, sorted.end());
    return *middle;
}

}  // namespace

// With a window of zero, observe would pop the deque empty and medianOf would then dereference the
// middle of an empty vector, so both windows are raised to at least 1.
AudioSampleClock::AudioSampleClock(const Settings& settings) : settings_(settings) {
    settings_.settleReadings = std::max<std::uint32_t>(settings_.settleReadings, 1);
    settings_.steeringReadings = std::max<std::uint32_t>(settings_.steeringReadings, 1);
}

// Example at 48 kHz: frame 48,000 read at time 10,000,000 (1 s) gives 10^7 · 48,000 − 48,000 ·
// 10^7 = 0, so frame 0 lies at time 0.
std::int64_t AudioSampleClock::zeroSub(const Reading& reading) const {
    return reading.time100ns * static_cast<std::int64_t>(settings_.sampleRate) -
           static_cast<std::int64_t>(reading.positionFrames) * kSubPerFrame;
}

std::int64_t AudioSampleClock::floorToTime100ns(std::int64_t sub) const {
    const auto rate = static_cast<std::int64_t>(settings_.sampleRate);
    // Rounds toward negative infinity, not toward zero: sub −1 at 48 kHz gives −1, not 0.
    return sub >= 0 ? sub / rate : -((-sub + rate - 1) / rate);
}

void AudioSampleClock::observe(const Reading& reading) {
    recentZeroSub_.push_back(zeroSub(reading));
    // Once anchored, the window grows to steeringReadings and only the target moves; the anchor is
    // never replaced.
    if (anchorSub_) {
        while (recentZeroSub_.size() > settings_.steeringReadings) recentZeroSub_.pop_front();
        targetCorrectionSub_ = medianOf(recentZeroSub_) - *anchorSub_;
        return;
    }
    while (recentZeroSub_.size() > settings_.settleReadings) recentZeroSub_.pop_front();
    if (recentZeroSub_.size() < settings_.settleReadings) return;
    const auto [low, high] = std::minmax_element(recentZeroSub_.begin(), recentZeroSub_.end());
    if (*high - *low <= settings_.settleTolerance100ns * static_cast<std::int64_t>(settings_.sampleRate)) {
        anchorSub_ = medianOf(recentZeroSub_);
    }
}

std::optional<std::int64_t> AudioSampleClock::timeOf(std::uint64_t positionFrames) {
    if (!anchorSub_ || (lastPosition_ && positionFrames < *lastPosition_)) return std::nullopt;
    // The first position after anchoring starts the slew from zero correction.
    const std::uint64_t passedFrames = lastPosition_ ? positionFrames - *lastPosition_ : 0;
    // The slew allows one sub-unit per frame per 100 ns. At 48 kHz, 48,000 frames with a slew of
    // 10,000 allow 480,000,000 sub, which is 10,000 × 100 ns = 1 ms.
    const std::int64_t maxStepSub = static_cast<std::int64_t>(passedFrames) * settings_.maxSlew100nsPerSecond;
    correctionSub_ += std::clamp(targetCorrectionSub_ - correctionSub_, -maxStepSub, maxStepSub);
    lastPosition_ = positionFrames;
    return floorToTime100ns(*anchorSub_ + correctionSub_ + static_cast<std::int64_t>(positionFrames) * kSubPerFrame);
}

// Neither moves the correction nor records the position, so positions before the last one are
// accepted here.
std::optional<std::int64_t> AudioSampleClock::peekTimeOf(std::uint64_t positionFrames) const {
    if (!anchorSub_) return std::nullopt;
    return floorToTime100ns(*anchorSub_ + correctionSub_ + static_cast<std::int64_t>(positionFrames) * kSubPerFrame);
}

std::optional<std::int64_t> AudioSampleClock::errorOf(const Reading& reading) const {
    if (!anchorSub_) return std::nullopt;
    return floorToTime100ns(*anchorSub_ + correctionSub_ - zeroSub(reading));
}

}  // namespace vexlor::xs
