/*
 * Builds the production AvReceiverServices from the system clock, an AVIO reader opener, an audio
 * output factory, a window factory and stdout and stderr line writers. The audio output plays on a
 * named endpoint, and the window is backed by PlaneRenderer. DeviceOutput and RendererWindow each
 * own one device object and forward every interface call to it unchanged. This keeps the
 * receiver's code independent of the concrete audio output and renderer.
 */
#include "avlink/av_receiver_services.h"

#include <cstdio>

#include "present/plane_renderer.h"
#include "transport/avio_stream.h"

namespace vexlor::xs {

namespace {

class DeviceOutput final : public AvProgramOutput {
public:
    // The endpoint and startup deadline are passed to ProgramAudioOutput as given.
    DeviceOutput(const std::string& endpointId, std::int64_t startupDeadlineNs)
        : output_(endpointId, startupDeadlineNs) {}

    void admit(const AvPacket& packet) override { output_.admit(packet); }
    void requestStop() override { output_.requestStop(); }
    void join() override { output_.join(); }
    bool isRunning() const override { return output_.isRunning(); }
    void throwIfFailed() const override { output_.throwIfFailed(); }
    ProgramAudioOutput::Failures failures() const override { return output_.failures(); }
    ProgramAudioOutputState state() const override { return output_.state(); }

private:
    ProgramAudioOutput output_;
};

class RendererWindow final : public AvPictureWindow {
public:
    // The renderer is held by unique_ptr, so it is destroyed together with this wrapper.
    RendererWindow(const std::string& title, std::function<void()> closeAction)
        : renderer_(PlaneRenderer::create(title, std::move(closeAction))) {}

    void present(const DecodedPicture& picture, const VxlfFrameHeader& header) override {
        renderer_->present(picture, header);
    }
    void presentBlack(std::int32_t width, std::int32_t height, const std::string& pixelFormat) override {
        renderer_->presentBlack(width, height, pixelFormat);
    }
    void pumpMessages() override { renderer_->pumpMessages(); }
    bool isClosed() const override { return renderer_->isClosed(); }

private:
    std::unique_ptr<PlaneRenderer> renderer_;
};

// Flushes after each write so the line leaves the stdio buffer at once. Without the flush, stdout
// can stay buffered when it is redirected.
void writeTo(std::FILE* stream, std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

}  // namespace

AvReceiverServices systemAvReceiverServices() {
    AvReceiverServices services;
    services.clock = &systemClock();
    services.openReader = [](const std::string& url, std::shared_ptr<AvioControl> control) {
        return openAvioReader(url, std::move(control));
    };
    services.startOutput = [](const std::string& endpointId,
                              std::int64_t startupDeadlineNs) -> std::unique_ptr<AvProgramOutput> {
        return std::make_unique<DeviceOutput>(endpointId, startupDeadlineNs);
    };
    services.openWindow = [](const std::string& title,
                             std::function<void()> closeAction) -> std::unique_ptr<AvPictureWindow> {
        return std::make_unique<RendererWindow>(title, std::move(closeAction));
    };
    services.writeLine = [](std::string_view line) { writeTo(stdout, line); };
    // Error lines go to stderr, so they stay apart from the status lines on stdout.
    services.writeError = [](std::string_view line) { writeTo(stderr, line); };
    return services;
}

}  // namespace vexlor::xs
