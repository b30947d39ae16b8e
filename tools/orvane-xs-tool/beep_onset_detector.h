#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace vexlor::xs::tool {

// Finds the first sample of each beep in a recorded stream: a frame whose louder channel reaches the
// threshold after at least quietFrames frames below it. A beep's own zero crossings are far shorter than
// that quiet, so a beep counts once. Pure arithmetic over sample positions.
class BeepOnsetDetector {
public:
    BeepOnsetDetector(float threshold, std::uint32_t quietFrames);

    // Looks at frameCount interleaved stereo frames (null: silence) that start at stream position
    // firstFrame; returns the stream positions of the onsets among them. Frames must follow on without a
    // gap unless restart() was called.
    std::vector<std::uint64_t> feed(const float* samples, std::uint32_t frameCount, std::uint64_t firstFrame);
    // Frames were lost: a beep is not counted until a full quiet has been seen again.
    void restart();

private:
    float threshold_;
    std::uint32_t quietFrames_;
    std::uint32_t quietRunFrames_ = 0;  // frames below the threshold just before the next one
};

}  // namespace vexlor::xs::tool
