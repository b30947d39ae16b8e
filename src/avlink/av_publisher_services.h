#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "audio/program_audio_capture.h"
#include "avlink/av_publisher_target.h"
#include "capture/program_video_capture.h"
#include "platform/clock.h"
#include "transport/avio_control.h"
#include "transport/byte_stream.h"

namespace vexlor::xs {

// One capture as the publisher drives it: watched from the publishing thread, stopped in two steps.
class AvCaptureControl {
public:
    virtual ~AvCaptureControl() = default;
    virtual bool isRunning() const = 0;
    // Rethrows the capture's recorded failure, or fails when it is overdue.
    virtual void checkHealth() const = 0;
    virtual void requestStop() = 0;
    // Joins the capture and rethrows its failure.
    virtual void stop() = 0;
};

// Everything a publish-av run reaches outside itself, handed in so that tests can script the world and
// move time by hand.
struct AvPublisherServices {
    const Clock* clock = nullptr;
    std::function<std::unique_ptr<ByteStreamWriter>(const std::string& url, std::shared_ptr<AvioControl> control)>
        openWriter;
    // The monitor capture of the target's display, delivering frames of the target's size.
    std::function<std::unique_ptr<AvCaptureControl>(const AvPublisherTarget& target, std::uint64_t origin100ns,
                                                    ProgramVideoCapture::Consumer consumer)>
        startVideo;
    std::function<std::unique_ptr<AvCaptureControl>(const AvPublisherTarget& target, std::uint64_t origin100ns,
                                                    ProgramAudioCapture::Consumer consumer)>
        startAudio;
    // One line of standard output, newline included, written at once.
    std::function<void(std::string_view line)> writeLine;
};

// The machine's display, sound server, AVIO and standard output.
AvPublisherServices systemAvPublisherServices();

}  // namespace vexlor::xs
