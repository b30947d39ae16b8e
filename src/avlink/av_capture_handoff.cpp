/*
 * Buffers captured audio and video between the capture threads and the single publishing thread.
 * Pushes check the record's age and the queue bounds under the mutex, then raise the wake event
 * outside it. The publisher waits in waitUntil, takes audio in order, and takes video only once it
 * was captured by its deadline. stopAndClear sets the stopped flag, empties both queues and wakes
 * the waiter; after that, pushes return without queuing.
 */
#include "avlink/av_capture_handoff.h"

#include <array>

#include "avlink/av_publisher_clock.h"
#include "platform/failure.h"

namespace vexlor::xs {

AvCaptureHandoff::AvCaptureHandoff(std::uint64_t origin100ns, const Clock& clock)
    : origin100ns_(origin100ns), clock_(clock) {}

void AvCaptureHandoff::wake() const {
    // A lost wake-up only delays the publishing loop to its next bounded wait.
    static_cast<void>(wake_.signal());
}

void AvCaptureHandoff::pushVideo(CapturedProgramVideo record) {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            return;
        }
        // Residence is checked before the bounds, so a stale or future record fails even when
        // there is room.
        requireAvResident(record.sourceTimeNs, avPublisherSourceTimeNs(clock_, origin100ns_));
        const std::uint64_t bytes = record.planes.size();
        // Written as a subtraction so the sum cannot overflow; videoBytes_ never exceeds
        // kMaxVideoBytes.
        if (video_.size() >= kMaxVideoRecords || bytes > kMaxVideoBytes - videoBytes_) {
            fail("AV publisher captured video queue exceeded its bound.");
        }
        video_.push_back(std::move(record));
        videoBytes_ += bytes;
    }
    wake();
}

void AvCaptureHandoff::pushAudio(CapturedProgramAudio record) {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            return;
        }
        requireAvResident(record.sourceTimeNs, avPublisherSourceTimeNs(clock_, origin100ns_));
        // An audio record of zero frames is refused as well.
        if (audio_.size() >= kMaxAudioRecords || record.frameCount == 0 ||
            record.frameCount > kMaxAudioFrames - audioFrames_) {
            fail("AV publisher captured audio queue exceeded 100 ms.");
        }
        audioFrames_ += record.frameCount;
        audio_.push_back(std::move(record));
    }
    wake();
}

bool AvCaptureHandoff::hasAudio() const {
    std::lock_guard lock(mutex_);
    return !audio_.empty();
}

bool AvCaptureHandoff::hasVideo() const {
    std::lock_guard lock(mutex_);
    return !video_.empty();
}

std::optional<std::uint64_t> AvCaptureHandoff::oldestVideoTimeNs() const {
    std::lock_guard lock(mutex_);
    if (video_.empty()) {
        return std::nullopt;
    }
    return video_.front().sourceTimeNs;
}

std::optional<CapturedProgramAudio> AvCaptureHandoff::takeAudio() {
    std::lock_guard lock(mutex_);
    if (audio_.empty()) {
        return std::nullopt;
    }
    CapturedProgramAudio record = std::move(audio_.front());
    audio_.pop_front();
    audioFrames_ -= record.frameCount;
    return record;
}

std::optional<CapturedProgramVideo> AvCaptureHandoff::takeVideoCapturedBy(std::uint64_t deadlineNs) {
    std::lock_guard lock(mutex_);
    // Only the front is considered, so a young front frame holds back every frame behind it until
    // a later deadline.
    if (video_.empty() || video_.front().sourceTimeNs > deadlineNs) {
        return std::nullopt;
    }
    CapturedProgramVideo record = std::move(video_.front());
    video_.pop_front();
    videoBytes_ -= record.planes.size();
    return record;
}

void AvCaptureHandoff::checkQueueResidence() const {
    std::lock_guard lock(mutex_);
    const std::uint64_t nowNs = avPublisherSourceTimeNs(clock_, origin100ns_);
    if (!video_.empty()) {
        requireAvResident(video_.front().sourceTimeNs, nowNs);
    }
    if (!audio_.empty()) {
        requireAvResident(audio_.front().sourceTimeNs, nowNs);
    }
}

void AvCaptureHandoff::waitUntil(std::int64_t deadlineNs) const {
    const std::array<const WakeEvent*, 1> events{&wake_};
    // A wake result other than the event or a failure re-reads the steady clock and waits again
    // until the deadline has passed.
    while (clock_.steadyNs() < deadlineNs) {
        const int woken = clock_.waitForAnyUntilSteadyNs(events, deadlineNs);
        // Index 0 is the one event, wake_; it is consumed so the next call does not return at once
        // on the same signal.
        if (woken == 0) {
            wake_.consume();
            return;
        }
        if (woken == kWaitFailed) {
            // The caller's deadlines are at most 10 ms ahead, so a plain sleep keeps the loop bounded.
            clock_.sleepUntilSteadyNs(deadlineNs);
            return;
        }
    }
}

void AvCaptureHandoff::stopAndClear() {
    {
        std::lock_guard lock(mutex_);
        // Because stopped_ is set under the lock, any push that takes the lock afterwards returns
        // without queuing or failing.
        stopped_ = true;
        audio_.clear();
        video_.clear();
        videoBytes_ = 0;
        audioFrames_ = 0;
    }
    wake();
}

}  // namespace vexlor::xs
