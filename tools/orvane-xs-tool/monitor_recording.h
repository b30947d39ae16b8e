#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vexlor::xs::tool {

// A low-latency record stream on a sink's monitor, with a connection and event thread of its own, that
// keeps what it records and dates it: every 10 ms it asks for the stream's timing, and each prompt answer
// says when the frame at the stream's write index left the sink, on CLOCK_MONOTONIC (the server's stamp,
// mapped through a pair of clock readings, plus the sink's latency, less the monitor's). Running it also
// keeps the sink rendering in small blocks.
class MonitorRecording {
public:
    // When the frame at a recording position left the sink.
    struct Departure {
        std::uint64_t frame = 0;
        std::int64_t steadyNs = 0;
    };

    // Throws std::runtime_error when the monitor cannot be recorded.
    explicit MonitorRecording(const std::string& sinkName);
    ~MonitorRecording();
    MonitorRecording(const MonitorRecording&) = delete;
    MonitorRecording& operator=(const MonitorRecording&) = delete;

    std::uint32_t sampleRate() const;
    // Moves the frames recorded since the last call (interleaved stereo) into `samples`; returns the
    // recording position of the first.
    std::uint64_t takeFrames(std::vector<float>& samples);
    // The departures dated since the last call, in recording order.
    std::vector<Departure> takeDepartures();
    // False once the server lost frames of the recording or the stream broke: positions no longer match
    // the server's.
    bool intact() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace vexlor::xs::tool
