#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/sound_server.h"

namespace vexlor::xs {

// One captured packet, on the owner's source clock.
struct CapturedProgramAudio {
    std::uint64_t sourceTimeNs = 0;    // from the owner's source epoch to the packet's first frame
    std::uint64_t devicePosition = 0;  // of the first frame, in frames
    std::uint32_t frameCount = 0;
    std::vector<float> samples;  // 2 x frameCount, interleaved left, right, all finite
};

// Captures the program audio of one endpoint (a sink by loopback of its monitor, with a clock keeper,
// or a source) on a thread of its own, and hands each packet to the consumer once the source clock has
// reached its time. Strict: stereo 48 kHz float without conversion, contiguous positions, strictly
// increasing times, every wait bounded by 100 ms; any deviation ends the capture with a failure the
// owner collects.
class ProgramAudioCapture {
public:
    using Consumer = std::function<void(CapturedProgramAudio)>;

    // Returns once the thread runs; endpoint problems surface through throwIfFailed or stop.
    ProgramAudioCapture(std::string endpointId, bool renderLoopback, std::uint64_t sourceEpoch100ns, Consumer consumer,
                        const Clock& clock = systemClock(), const SoundServer& server = sessionSoundServer());
    ~ProgramAudioCapture();
    ProgramAudioCapture(const ProgramAudioCapture&) = delete;
    ProgramAudioCapture& operator=(const ProgramAudioCapture&) = delete;

    void requestStop();
    // Stops, joins the capture thread and rethrows its failure, if any. Not from inside the consumer.
    void stop();
    void throwIfFailed() const;
    // True once the first packet can be timed, until the capture ends.
    bool isRunning() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vexlor::xs
