#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "audio/program_audio_capture.h"
#include "capture/program_video_capture.h"
#include "platform/clock.h"
#include "platform/wake_event.h"

namespace vexlor::xs {

// Where the capture threads hand media to the publishing thread: two small bounded queues under one lock.
// A push never waits: a record that is in the future, 100 ms old, or beyond a bound fails the capture
// that pushed it. After stopAndClear every push is dropped.
class AvCaptureHandoff {
public:
    static constexpr std::size_t kMaxAudioRecords = 128;
    static constexpr std::uint32_t kMaxAudioFrames = 4'800;  // 100 ms at 48 kHz
    static constexpr std::size_t kMaxVideoRecords = 6;
    static constexpr std::uint64_t kMaxVideoBytes = 134'217'728;

    // Times are checked on `clock` against the common origin; the clock must outlive the hand-off.
    AvCaptureHandoff(std::uint64_t origin100ns, const Clock& clock);

    // The consumers of the two captures, called on their threads.
    void pushVideo(CapturedProgramVideo record);
    void pushAudio(CapturedProgramAudio record);

    bool hasAudio() const;
    bool hasVideo() const;
    std::optional<std::uint64_t> oldestVideoTimeNs() const;
    std::optional<CapturedProgramAudio> takeAudio();
    // The oldest frame, only if it was captured by the deadline: younger frames wait for later deadlines.
    std::optional<CapturedProgramVideo> takeVideoCapturedBy(std::uint64_t deadlineNs);

    // The residence rule on the oldest frame, then on the oldest audio packet.
    void checkQueueResidence() const;
    // Returns at steady time deadlineNs, or earlier once a record is queued or the hand-off stops.
    void waitUntil(std::int64_t deadlineNs) const;
    void stopAndClear();

private:
    void wake() const;

    std::uint64_t origin100ns_;
    const Clock& clock_;
    // Raised once per queued record and at stop; the one waiter consumes it.
    WakeEvent wake_{"Cannot allocate AV publisher wake event."};

    mutable std::mutex mutex_;
    std::deque<CapturedProgramAudio> audio_;
    std::deque<CapturedProgramVideo> video_;
    std::uint64_t videoBytes_ = 0;
    std::uint32_t audioFrames_ = 0;
    bool stopped_ = false;
};

}  // namespace vexlor::xs
