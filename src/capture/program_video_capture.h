#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "capture/program_display.h"
#include "platform/clock.h"
#include "platform/display_server.h"
#include "platform/large_buffer.h"

namespace vexlor::xs {

// One captured frame, converted and stamped on the source clock.
struct CapturedProgramVideo {
    std::uint64_t sourceTimeNs = 0;  // since the owner's source epoch
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    LargeBuffer<std::uint8_t> planes;  // Y, Cb, Cr: 16-bit little-endian 10-bit 4:2:2 samples
};

// Captures one monitor on its own thread and hands every changed picture, converted, to one consumer.
// The monitor is proved again every 50 ms; any deviation ends the capture with a recorded failure that
// the owner collects through checkHealth and stop. On X11 a frame is read (shared memory) when the
// screen reports damage, at most once per refresh of the output, and the first frame is the screen as
// it is at the start. The consumer runs on the capture thread, one frame at a time. Every time rule reads
// `clock`; the display server and the clock must outlive the capture. Frames are read no closer together
// than minFrameIntervalNs, so an owner with a slower cadence than the screen is not outrun.
class ProgramVideoCapture {
public:
    using Consumer = std::function<void(CapturedProgramVideo)>;

    ProgramVideoCapture(ProgramDisplaySelection selection, std::uint32_t width, std::uint32_t height,
                        std::uint64_t sourceEpoch100ns, Consumer consumer,
                        const DisplayServer& displays = sessionDisplayServer(), const Clock& clock = systemClock(),
                        std::int64_t minFrameIntervalNs = 0);
    ~ProgramVideoCapture();
    ProgramVideoCapture(const ProgramVideoCapture&) = delete;
    ProgramVideoCapture& operator=(const ProgramVideoCapture&) = delete;

    bool isRunning() const;
    // Rethrows the capture's failure; fails when a frame or the health observation is overdue.
    void checkHealth() const;
    void requestStop();
    // Stops, joins the capture thread and rethrows its failure, if any.
    void stop();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace vexlor::xs
