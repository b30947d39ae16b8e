#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "audio/program_audio_output.h"
#include "jpegxs/decoded_picture.h"
#include "platform/clock.h"
#include "transport/avio_control.h"
#include "transport/byte_stream.h"
#include "wire/av_packet.h"
#include "wire/vxlf_frame.h"

namespace vexlor::xs {

// The program audio output as the receiver drives it.
class AvProgramOutput {
public:
    virtual ~AvProgramOutput() = default;
    virtual void admit(const AvPacket& packet) = 0;
    virtual void requestStop() = 0;
    virtual void join() = 0;
    virtual bool isRunning() const = 0;
    virtual void throwIfFailed() const = 0;
    virtual ProgramAudioOutput::Failures failures() const = 0;
    virtual ProgramAudioOutputState state() const = 0;
};

// The window the receiver shows pictures in.
class AvPictureWindow {
public:
    virtual ~AvPictureWindow() = default;
    virtual void present(const DecodedPicture& picture, const VxlfFrameHeader& header) = 0;
    virtual void presentBlack(std::int32_t width, std::int32_t height, const std::string& pixelFormat) = 0;
    // Handles the window's events; a close request calls the window's close action from here.
    virtual void pumpMessages() = 0;
    virtual bool isClosed() const = 0;
};

// Everything a receive-av run reaches outside itself, handed in so that tests can script the world and
// move time by hand.
struct AvReceiverServices {
    const Clock* clock = nullptr;
    std::function<std::unique_ptr<ByteStreamReader>(const std::string& url, std::shared_ptr<AvioControl> control)>
        openReader;
    std::function<std::unique_ptr<AvProgramOutput>(const std::string& endpointId, std::int64_t startupDeadlineNs)>
        startOutput;
    std::function<std::unique_ptr<AvPictureWindow>(const std::string& title, std::function<void()> closeAction)>
        openWindow;
    // One line of standard output, newline included, written at once.
    std::function<void(std::string_view line)> writeLine;
    // One line of standard error, newline included.
    std::function<void(std::string_view line)> writeError;
};

// The machine's sound server, AVIO, window and standard streams.
AvReceiverServices systemAvReceiverServices();

}  // namespace vexlor::xs
