/*
 * Builds the production AvPublisherServices from the system clock, an AVIO writer opener, two
 * capture factories and a stdout line writer. Each capture factory wraps a program capture in a
 * small AvCaptureControl subclass that owns the capture and forwards the four control calls to it.
 * This lets the publisher watch and stop video and audio through one interface. The video wrapper
 * builds its display selection from the target's device identity and display origin, and it paces
 * reads by the target's frame cadence.
 */
#include "avlink/av_publisher_services.h"

#include <cstdio>

#include "transport/avio_stream.h"

namespace vexlor::xs {

namespace {

class VideoCaptureControl final : public AvCaptureControl {
public:
    // The capture gets the capture rectangle and the output size separately, the run's clock
    // origin, the session display server, the system clock and the interval from frameIntervalNs.
    // The consumer is moved in, so each startVideo call hands its consumer to exactly one capture.
    VideoCaptureControl(const AvPublisherTarget& target, std::uint64_t origin100ns,
                        ProgramVideoCapture::Consumer consumer)
        : capture_(ProgramDisplaySelection{target.windowsDeviceName, target.monitorDevicePath, target.displayLeft,
                                           target.displayTop, target.captureWidth, target.captureHeight},
                   target.width, target.height, origin100ns, std::move(consumer), sessionDisplayServer(), systemClock(),
                   frameIntervalNs(target)) {}

    bool isRunning() const override { return capture_.isRunning(); }
    void checkHealth() const override { capture_.checkHealth(); }
    void requestStop() override { capture_.requestStop(); }
    void stop() override { capture_.stop(); }

private:
    // The screen is read no faster than the publication's cadence, so a screen that changes at its
    // refresh rate never outruns a slower cadence.
    static std::int64_t frameIntervalNs(const AvPublisherTarget& target) {
        // For example, 30000/1001 gives 1001 * 1'000'000'000 / 30000 = 33,366,666 ns, truncated. A
        // denominator of at most 10,000 keeps the product within 64 bits. Parsed targets have
        // fpsNumerator of at least 1, so the division is defined for them.
        return static_cast<std::int64_t>(std::uint64_t{target.fpsDenominator} * 1'000'000'000 / target.fpsNumerator);
    }

    ProgramVideoCapture capture_;
};

class AudioCaptureControl final : public AvCaptureControl {
public:
    AudioCaptureControl(const AvPublisherTarget& target, std::uint64_t origin100ns,
                        ProgramAudioCapture::Consumer consumer)
        : capture_(target.audioEndpointId, target.renderLoopback, origin100ns, std::move(consumer)) {}

    bool isRunning() const override { return capture_.isRunning(); }
    // Audio health is only its recorded failure, so this maps checkHealth onto throwIfFailed.
    void checkHealth() const override { capture_.throwIfFailed(); }
    void requestStop() override { capture_.requestStop(); }
    void stop() override { capture_.stop(); }

private:
    ProgramAudioCapture capture_;
};

}  // namespace

AvPublisherServices systemAvPublisherServices() {
    AvPublisherServices services;
    services.clock = &systemClock();
    // The shared control is moved on to the writer, so it stays alive as long as either the writer
    // or the caller holds it.
    services.openWriter = [](const std::string& url, std::shared_ptr<AvioControl> control) {
        return openAvioWriter(url, std::move(control));
    };
    services.startVideo = [](const AvPublisherTarget& target, std::uint64_t origin100ns,
                             ProgramVideoCapture::Consumer consumer) -> std::unique_ptr<AvCaptureControl> {
        return std::make_unique<VideoCaptureControl>(target, origin100ns, std::move(consumer));
    };
    services.startAudio = [](const AvPublisherTarget& target, std::uint64_t origin100ns,
                             ProgramAudioCapture::Consumer consumer) -> std::unique_ptr<AvCaptureControl> {
        return std::make_unique<AudioCaptureControl>(target, origin100ns, std::move(consumer));
    };
    // The line is written as given, so the caller supplies the newline. The flush pushes it out of
    // the stdio buffer at once.
    services.writeLine = [](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    };
    return services;
}

}  // namespace vexlor::xs
