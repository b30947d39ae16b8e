/*
 * Keeps, across calls to feed, a count of the frames just below the threshold, capped at
 * quietFrames_. A loud frame is an onset only when that count is full, and every loud frame
 * empties it. restart empties it too.
 */
#include "beep_onset_detector.h"

#include <algorithm>
#include <cmath>

namespace vexlor::xs::tool {

BeepOnsetDetector::BeepOnsetDetector(float threshold, std::uint32_t quietFrames)
    : threshold_(threshold), quietFrames_(quietFrames) {}

std::vector<std::uint64_t> BeepOnsetDetector::feed(const float* samples, std::uint32_t frameCount,
                                                   std::uint64_t firstFrame) {
    std::vector<std::uint64_t> onsets;
    if (samples == nullptr) {
        // A null block adds all its frames at once; summing in 64 bits keeps a large frameCount
        // from wrapping before the cap.
        quietRunFrames_ = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(std::uint64_t{quietRunFrames_} + frameCount, quietFrames_));
        return onsets;
    }
    for (std::uint32_t frame = 0; frame < frameCount; ++frame) {
        const float level = std::max(std::fabs(samples[2 * frame]), std::fabs(samples[2 * frame + 1]));
        if (level < threshold_) {
            quietRunFrames_ = std::min(quietRunFrames_ + 1, quietFrames_);
            continue;
        }
        // With quietFrames 100, a loud frame after 100 quiet frames is an onset; after 99 it is
        // not, and the count starts again from zero.
        if (quietRunFrames_ >= quietFrames_) {
            onsets.push_back(firstFrame + frame);
        }
        quietRunFrames_ = 0;
    }
    return onsets;
}

void BeepOnsetDetector::restart() { quietRunFrames_ = 0; }

}  // namespace vexlor::xs::tool
