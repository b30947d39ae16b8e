#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/clock.h"
#include "platform/sound_server.h"
#include "wire/av_packet.h"

namespace vexlor::xs {

// What the output shows of itself, copied together under its lock.
struct ProgramAudioOutputState {
    bool opened = false;  // the stream is set up and its clock frequency known
    bool deviceStarted = false;
    bool stoppedCleanly = false;
    bool positionExact = false;        // the last clock reading came from the device itself
    bool deviceClockAdvanced = false;  // an exact, non-zero position has been seen since the start
    std::uint32_t bufferFrames = 0;
    std::uint32_t paddingFrames = 0;    // last observed: written and not yet played
    std::uint32_t queuedFrames = 0;     // admitted, not yet written to the device
    std::uint64_t submittedFrames = 0;  // written to the device since the start
    std::uint64_t devicePosition = 0;   // last observed, in device clock units
    std::uint64_t deviceFrequency = 0;
    std::uint64_t observationTime100ns = 0;  // source clock of the last device clock reading
    std::uint64_t emptyObservations = 0;     // readings after the start that found nothing left to play
    std::uint64_t firstCaptureTimeNs = 0;
    std::uint64_t firstSamplePosition = 0;
    // The last chunk written to the device: one packet's part.
    std::uint64_t lastChunkEndPosition = 0;  // source sample position just after it
    std::uint64_t lastChunkCaptureTimeNs = 0;
    std::uint64_t lastChunkPacketPosition = 0;
    std::uint64_t lastChunkSubmittedIndex = 0;  // frames submitted before it
    std::uint32_t lastChunkOffset = 0;          // frames of its packet written before it
    std::uint32_t lastChunkFrames = 0;
};

class ProgramAudioOutputCancelled : public std::runtime_error {
public:
    ProgramAudioOutputCancelled() : std::runtime_error("Owned program output is stopped.") {}
};

class ProgramAudioStartupDeadlineExceeded : public std::runtime_error {
public:
    explicit ProgramAudioStartupDeadlineExceeded(std::int64_t startupDeadlineNs)
        : std::runtime_error("Program output did not receive bounded real PCM for startup."),
          deadline(startupDeadlineNs) {}
    std::int64_t deadline;  // the startup deadline, steady clock ns
};

// Plays received program audio on one sink. The audio must continue one stream exactly and reach the
// device within 100 ms of its admission; the device starts only from a buffer full of real PCM, its clock
// must move within 100 ms of the start, and at every step the output proves that what the device holds
// lasts until its next step. Any violation ends the output with a failure: it never inserts silence,
// skips or resamples. The sound server and the clock must outlive the output.
class ProgramAudioOutput {
public:
    ProgramAudioOutput(std::string endpointId, std::int64_t startupDeadlineNs,
                       const SoundServer& soundServer = sessionSoundServer(), const Clock& clock = systemClock());
    ~ProgramAudioOutput();
    ProgramAudioOutput(const ProgramAudioOutput&) = delete;
    ProgramAudioOutput& operator=(const ProgramAudioOutput&) = delete;

    // Queues one audio packet for the device. A packet that cannot be accepted revokes the whole output;
    // after a plain stop, ProgramAudioOutputCancelled.
    void admit(const AvPacket& packet);
    void requestStop();
    // Waits for the output thread; requestStop must come first.
    void join();
    bool isRunning() const;
    void throwIfFailed() const;

    struct Failures {
        std::exception_ptr failure;
        std::exception_ptr cleanupFailure;  // the final stop and reset, held apart from the first failure
    };
    Failures failures() const;
    // Rethrows as throwIfFailed does, else the state as of now.
    ProgramAudioOutputState state() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace vexlor::xs
