/*
 * Records a sink's monitor for tests by holding a tool::MonitorRecording behind a pimpl and moving
 * its frames and departures into vectors that only grow. Every reader (waitUntilFlowing, frames,
 * departures) takes the mutex and drains the recording first, so whichever call comes first moves
 * the data and all later calls see the accumulated copy. When the recording cannot be opened, the
 * constructor reports a test failure and leaves the recording empty. ok() is then false and every
 * drain does nothing.
 */
#include "monitor_recorder.h"

#include <gtest/gtest.h>

#include <exception>
#include <mutex>
#include <optional>

#include "monitor_recording.h"
#include "support/wait.h"

namespace vexlor::xs::test {

// The tool's dated recording, with everything it took kept for the test to read whenever it likes.
struct MonitorRecorder::Impl {
    std::optional<tool::MonitorRecording> recording;
    mutable std::mutex mutex;
    std::vector<float> frames;
    std::vector<Departure> departures;

    // The caller must hold the mutex. Each call appends only what the recording gave since the
    // last take, so the vectors keep the full history from the start.
    void takeLocked() {
        if (!recording) {
            return;
        }
        std::vector<float> fresh;
        recording->takeFrames(fresh);
        frames.insert(frames.end(), fresh.begin(), fresh.end());
        for (const tool::MonitorRecording::Departure& departure : recording->takeDepartures()) {
            departures.push_back({departure.frame, departure.steadyNs});
        }
    }
};

MonitorRecorder::MonitorRecorder(const std::string& sinkName) : impl_(std::make_unique<Impl>()) {
    try {
        impl_->recording.emplace(sinkName);
    } catch (const std::exception& error) {
        // Reported as a non-fatal test failure instead of thrown, so the test goes on and can
        // check ok().
        ADD_FAILURE() << error.what();
    }
}

MonitorRecorder::~MonitorRecorder() = default;

bool MonitorRecorder::ok() const { return impl_->recording && impl_->recording->intact(); }

bool MonitorRecorder::waitUntilFlowing(std::chrono::milliseconds timeout) const {
    return waitUntil(
        [this] {
            std::lock_guard guard(impl_->mutex);
            impl_->takeLocked();
            // Flowing means at least one frame has been drained so far, not that frames keep
            // arriving.
            return !impl_->frames.empty();
        },
        timeout);
}

std::vector<float> MonitorRecorder::frames() const {
    std::lock_guard guard(impl_->mutex);
    impl_->takeLocked();
    return impl_->frames;
}

std::vector<MonitorRecorder::Departure> MonitorRecorder::departures() const {
    std::lock_guard guard(impl_->mutex);
    impl_->takeLocked();
    return impl_->departures;
}

}  // namespace vexlor::xs::test
