#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vexlor::xs::test {

// An independent observer of what a sink plays: orvane-xs-tool's dated recording of its monitor, on a
// connection of its own, keeping every frame. Its times come from the server's timestamps of its own
// timing updates, so it shares nothing with a playback stream's clock. Running it also keeps the sink at a
// low latency: an idle null sink otherwise renders in blocks of seconds.
class MonitorRecorder {
public:
    // When the frame at a recording position left the sink, by the recorder's timing.
    struct Departure {
        std::uint64_t recordedFrame = 0;  // index into frames() / 2
        std::int64_t steadyNs = 0;
    };

    // Records "<sinkName>.monitor"; fails the test when it cannot.
    explicit MonitorRecorder(const std::string& sinkName);
    ~MonitorRecorder();
    MonitorRecorder(const MonitorRecorder&) = delete;
    MonitorRecorder& operator=(const MonitorRecorder&) = delete;

    bool ok() const;
    // Waits until recorded frames arrive, which they do once the sink runs at the recorder's latency (an
    // idle sink finishes its long block first); false when they do not within the timeout.
    bool waitUntilFlowing(std::chrono::milliseconds timeout) const;
    // Interleaved left, right, from the start of the recording.
    std::vector<float> frames() const;
    std::vector<Departure> departures() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace vexlor::xs::test
