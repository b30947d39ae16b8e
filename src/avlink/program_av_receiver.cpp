/*
 * Runs the receive-av command on the main thread: it opens a window showing black, prepares a JPEG
 * XS decoder and starts program audio output, and once that output runs it creates the input over
 * it. Each pass of the main loop decodes at most one queued video packet into a bounded picture
 * queue. Once the audio device clock is exact, the loop presents every queued picture whose
 * presentation time the played audio has reached. STOP, expiry, the authority deadline or a closed
 * window end the run normally. Cleanup cancels the input, then stops and joins the output, and
 * aggregate() either rethrows one primary failure (writing any others to the error stream) or
 * prints a summary line.
 */
#include "avlink/program_av_receiver.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "avlink/accurate_audio_clock.h"
#include "avlink/av_receiver_input.h"
#include "jpegxs/jpegxs_decoder.h"
#include "platform/failure.h"
#include "shell/config_document.h"

namespace vexlor::xs {

namespace {

constexpr const char* kWindowTitle = "Vexlor Program Review";
constexpr const char* kPictureFormat = "yuv422p10le";
// Startup budget for both media, cut to the authority deadline in run().
constexpr std::int64_t kStartupNs = 6'000'000'000;
// The output must report running within one second, a limit further cut to the startup deadline.
constexpr std::int64_t kOutputReadyNs = 1'000'000'000;
// After the audio device starts, its clock must become exact within 100 ms.
constexpr std::int64_t kClockReadyNs = 100'000'000;
// Age bound for video measured from the moment the input queued it, checked before decoding, after
// decoding and before presenting.
constexpr std::int64_t kMaxAgeNs = 100'000'000;
// At most eight pictures may be queued.
constexpr std::size_t kMaxQueuedPictures = 8;
// At most 64 MiB of pictures may be queued, with each picture charged at pictureBytes_.
constexpr std::uint64_t kMaxQueuedPictureBytes = 67'108'864;

// mediaObserved is true only when all three counts are nonzero; physical synchronization is always
// reported as false.
std::string summaryLine(std::uint64_t audioPackets, std::uint64_t videoPackets, std::uint64_t renderedFrames) {
    const bool observed = audioPackets != 0 && videoPackets != 0 && renderedFrames != 0;
    return "{\"mode\":\"receive-av\",\"audioPackets\":" + std::to_string(audioPackets) +
           ",\"videoPackets\":" + std::to_string(videoPackets) +
           ",\"renderedFrames\":" + std::to_string(renderedFrames) +
           ",\"mediaObserved\":" + (observed ? "true" : "false") + ",\"physicalSynchronizationQualified\":false}\n";
}

// A decoded picture waiting for the audio clock: the packet's fields, the frame header passed to
// the window, and the time the input queued it.
struct DecodedVideo {
    AvPacketFields packet;
    VxlfFrameHeader metadata;
    DecodedPicture picture;
    std::int64_t enqueuedAtNs = 0;
};

// The main thread's side of one receive-av run from its window's opening to its end.
class ReceiverRun {
public:
    // Each picture is charged width * height * 4 bytes; for example, 1920x1080 gives 8,294,400.
    ReceiverRun(const AvReceiverBootstrap& bootstrap, ParentControlPipe& controlPipe,
                const AvReceiverServices& services)
        : bootstrap_(bootstrap),
          pipe_(controlPipe),
          services_(services),
          clock_(*services.clock),
          pictureBytes_(std::uint64_t{bootstrap.expectedWidth} * bootstrap.expectedHeight * 4),
          stallBudgetNs_(stallBudgetNs(bootstrap)) {}

    // The window and decoder are opened outside the try, so their failures leave run() directly
    // without cleanup or aggregation.
    int run() {
        window_ = services_.openWindow(kWindowTitle, [this] { onWindowClose(); });
        window_->presentBlack(static_cast<std::int32_t>(bootstrap_.expectedWidth),
                              static_cast<std::int32_t>(bootstrap_.expectedHeight), kPictureFormat);
        decoder_ = JpegXsDecoder::create();
        decoder_->reserve(bootstrap_.expectedWidth, bootstrap_.expectedHeight, kPictureFormat, {.planes = true});
        startupDeadlineNs_ = std::min(clock_.steadyNs() + kStartupNs, bootstrap_.authorityDeadlineNs);
        try {
            receive();
        } catch (...) {
            recordPrimary(std::current_exception());
        }
        cleanup();
        return aggregate();
    }

private:
    // One frame interval rounded up, plus the 100 ms age bound; for example, 60000/1001 fps gives
    // 16,683,334 + 100,000,000 = 116,683,334 ns.
    static std::int64_t stallBudgetNs(const AvReceiverBootstrap& bootstrap) {
        const std::uint64_t frameNs = std::uint64_t{bootstrap.expectedFpsDenominator} * 1'000'000'000;
        return static_cast<std::int64_t>((frameNs + bootstrap.expectedFpsNumerator - 1) /
                                         bootstrap.expectedFpsNumerator) +
               kMaxAgeNs;
    }

    std::uint64_t utcMs() const {
        const std::int64_t utcMs = clock_.utcMs();
        // A negative UTC reading fails instead of being compared as unsigned.
        if (utcMs < 0) {
            fail("AV receiver UTC observation failed.");
        }
        return static_cast<std::uint64_t>(utcMs);
    }

    // STOP, expiry or a closed window: the normal ends, checked at the top of every pass.
    bool shouldEnd() {
        return pipe_.pollStop() || utcMs() >= bootstrap_.expiresAtEpochMs ||
               clock_.steadyNs() >= bootstrap_.authorityDeadlineNs || window_->isClosed();
    }

    // A deadline cut short by the authority's expiry ends the run normally instead of failing it.
    bool expiredAt(std::int64_t deadlineNs) const {
        // Equality means the min() that built the deadline picked the authority's own deadline.
        return deadlineNs == bootstrap_.authorityDeadlineNs && clock_.steadyNs() >= bootstrap_.authorityDeadlineNs;
    }

    // Cancels the input's reading and asks the output to stop; a failed request goes to `failureSlot`
    // unless that already holds one.
    void cancelInputAndStopOutput(std::exception_ptr& failureSlot) {
        if (input_) {
            input_->cancel();
        }
        if (output_) {
            try {
                output_->requestStop();
            } catch (...) {
                if (!failureSlot) {
                    failureSlot = std::current_exception();
                }
            }
        }
    }

    // Runs from the window's close callback, and keeps its own failure separately for aggregate().
    void onWindowClose() { cancelInputAndStopOutput(windowCloseFailure_); }

    // Calls into a component keep the identity of the component's own recorded failure.
    template <class Call>
    auto outputCall(Call call) -> decltype(call()) {
        try {
            return call();
        } catch (...) {
            const ProgramAudioOutput::Failures failures = output_->failures();
            componentFailure_ = failures.failure ? failures.failure : failures.cleanupFailure;
            throw;
        }
    }
    template <class Call>
    auto inputCall(Call call) -> decltype(call()) {
        try {
            return call();
        } catch (...) {
            const std::exception_ptr recorded = input_->failure();
            // Falls back to the propagated exception when the input recorded none.
            componentFailure_ = recorded ? recorded : std::current_exception();
            throw;
        }
    }

    void sleepNs(std::int64_t durationNs) const { clock_.sleepUntilSteadyNs(clock_.steadyNs() + durationNs); }

    void receive() {
        // An already expired run starts nothing and ends with a summary.
        if (utcMs() < bootstrap_.expiresAtEpochMs && clock_.steadyNs() < bootstrap_.authorityDeadlineNs) {
            output_ = services_.startOutput(bootstrap_.audioEndpointId, startupDeadlineNs_);
        } else {
            return;
        }
        const std::int64_t outputReadyDeadlineNs = std::min(clock_.steadyNs() + kOutputReadyNs, startupDeadlineNs_);
        for (;;) {
            window_->pumpMessages();
            if (shouldEnd()) {
                return;
            }
            const bool running = outputCall([&] { return output_->isRunning(); });
            outputCall([&] { output_->throwIfFailed(); });
            if (clock_.steadyNs() >= outputReadyDeadlineNs) {
                // A readiness deadline cut short by authority expiry ends the run normally.
                if (expiredAt(outputReadyDeadlineNs)) {
                    return;
                }
                fail("AV receiver program output did not become ready within one second.");
            }
            if (running) {
                break;
            }
            // Polls the output's state every millisecond.
            sleepNs(1'000'000);
        }
        // The input is created only after the output runs.
        input_ = std::make_unique<AvReceiverInput>(bootstrap_, *output_, services_);
        mainLoop();
    }

    void mainLoop() {
        for (;;) {
            window_->pumpMessages();
            if (shouldEnd()) {
                return;
            }
            outputCall([&] { output_->throwIfFailed(); });
            // Refreshed on every pass, because the input counts audio packets itself.
            audioPackets_ = input_->audioPacketCount();
            // Both media must have arrived by the startup deadline.
            if ((audioPackets_ == 0 || videoPackets_ == 0) && clock_.steadyNs() >= startupDeadlineNs_) {
                if (expiredAt(startupDeadlineNs_)) {
                    return;
                }
                fail("AV receiver did not receive both required media.");
            }
            const bool progress = takeVideo();
            const ProgramAudioOutputState state = outputCall([&] { return output_->state(); });
            if (state.deviceStarted) {
                // The 100 ms clock wait starts on the first pass that sees the device started, and
                // is armed once.
                if (!clockWaitStarted_) {
                    clockReadyDeadlineNs_ = std::min(clock_.steadyNs() + kClockReadyNs, bootstrap_.authorityDeadlineNs);
                    clockWaitStarted_ = true;
                }
                // Once the clock has been ready it stays ready, even if later states are not
                // exact.
                if (clockReady_ ||
                    (state.deviceClockAdvanced && state.positionExact && state.observationTime100ns != 0)) {
                    clockReady_ = true;
                    if (!presentDuePictures()) {
                        return;
                    }
                } else if (clock_.steadyNs() >= clockReadyDeadlineNs_) {
                    if (expiredAt(clockReadyDeadlineNs_)) {
                        return;
                    }
                    fail("AV receiver accurate audio clock did not become ready within 100 ms.");
                }
            }
            if (window_->isClosed()) {
                return;
            }
            const std::int64_t nowNs = clock_.steadyNs();
            // Video stalls when the last arrival, or, once anything has been shown, the last
            // presentation, is older than stallBudgetNs_.
            if ((videoSeen_ && nowNs - lastVideoArrivalNs_ > stallBudgetNs_) ||
                (renderedAny_ && nowNs - lastPresentNs_ > stallBudgetNs_)) {
                fail("AV receiver required video stopped advancing within its cadence and queue budget.");
            }
            // A drained input is a normal end only when it reports expiry.
            if (inputCall([&] { return input_->drained(); })) {
                if (input_->expired()) {
                    return;
                }
                fail("AV receiver transport ended before authorized stop or expiry.");
            }
            // A pass that decoded nothing sleeps 2 ms; a productive pass loops again at once.
            if (!progress) {
                sleepNs(2'000'000);
            }
        }
    }

    // Decodes one queued video packet, if there is one; true when there was.
    bool takeVideo() {
        std::optional<QueuedAvVideo> video = inputCall([&] { return input_->popVideo(); });
        if (!video) {
            return false;
        }
        // Age is checked before the queue bounds and before decoding.
        if (clock_.steadyNs() - video->enqueuedAtNs > kMaxAgeNs) {
            fail("AV receiver input exceeded 100 ms local queue age.");
        }
        // The bounds are checked before decoding; for example, with eight pictures queued the next
        // packet fails.
        if (queue_.size() >= kMaxQueuedPictures || queuedBytes_ + pictureBytes_ > kMaxQueuedPictureBytes) {
            fail("AV receiver video queue exceeded its frame or byte bound.");
        }
        const AvPacket& packet = video->packet;
        // The frame header is rebuilt from the packet's fields, with ten-bit depth and the
        // remaining format codes fixed.
        VxlfFrameHeader metadata;
        metadata.profileId = packet.profileId;
        metadata.frameId = packet.sequence;
        metadata.timestamp = packet.captureTimeNs;
        metadata.fpsNumerator = packet.fpsNumerator;
        metadata.fpsDenominator = packet.fpsDenominator;
        metadata.width = packet.width;
        metadata.height = packet.height;
        metadata.bitDepth = 10;
        metadata.chromaCode = 1;
        metadata.pixelFormatCode = 1;
        metadata.colorPrimariesCode = 1;
        metadata.transferCode = 1;
        metadata.matrixCode = 1;
        metadata.colorRangeCode = 1;
        metadata.flags = packet.flags;
        JpegXsDecodeResult decoded = decoder_->decode(packet.payload, {.planes = true}, &metadata);
        if (decoded.frameCount != 1 || decoded.picture.pixelFormat != kPictureFormat) {
            fail("AV receiver requires one decoded ten-bit 422 picture.");
        }
        // Decoding itself counts toward the 100 ms age.
        if (clock_.steadyNs() - video->enqueuedAtNs > kMaxAgeNs) {
            fail("AV receiver decoded video exceeded 100 ms local queue age.");
        }
        // Only the packet's fields are kept with the picture, not its payload.
        queue_.push_back({static_cast<const AvPacketFields&>(packet), std::move(metadata), std::move(decoded.picture),
                          video->enqueuedAtNs});
        queuedBytes_ += pictureBytes_;
        // Stalls are measured from the enqueue time, not from the end of decoding.
        lastVideoArrivalNs_ = video->enqueuedAtNs;
        videoSeen_ = true;
        ++videoPackets_;
        return true;
    }

    // Shows every queued picture the played audio has reached; false when the run must end.
    bool presentDuePictures() {
        while (!queue_.empty()) {
            window_->pumpMessages();
            if (shouldEnd()) {
                return false;
            }
            DecodedVideo& oldest = queue_.front();
            if (clock_.steadyNs() - oldest.enqueuedAtNs > kMaxAgeNs) {
                fail("AV receiver video exceeded 100 ms local queue age.");
            }
            const ProgramAudioOutputState state = outputCall([&] { return output_->state(); });
            // Stops at the first picture that is still ahead of the accurate audio clock; later
            // pictures wait for a later pass.
            if (oldest.packet.presentationTimeNs > accurateAudioClock(state, clock_)) {
                return true;
            }
            window_->present(oldest.picture, oldest.metadata);
            // If presenting closed the window, the picture stays queued and the main loop ends.
            if (window_->isClosed()) {
                return true;
            }
            queue_.pop_front();
            queuedBytes_ -= pictureBytes_;
            lastPresentNs_ = clock_.steadyNs();
            renderedAny_ = true;
            ++renderedFrames_;
        }
        return true;
    }

    void recordPrimary(std::exception_ptr caught) {
        // Prefers the failure a component recorded; an output startup that was cut short by expiry
        // leaves no primary.
        std::exception_ptr candidate = componentFailure_ ? componentFailure_ : caught;
        if (!isStartupCutShortByExpiry(candidate)) {
            primary_ = std::move(candidate);
        }
    }

    void cleanup() {
        cancelInputAndStopOutput(stopDispatchFailure_);
        // The window is destroyed before the output is joined and the input is stopped.
        window_.reset();
        if (output_) {
            try {
                output_->join();
            } catch (...) {
                joinFailure_ = std::current_exception();
            }
        }
        if (input_) {
            input_->stop();
        }
        queue_.clear();
        if (input_) {
            // Final audio count, read after the input has stopped.
            audioPackets_ = input_->audioPacketCount();
            inputFailure_ = input_->failure();
        }
        if (output_) {
            outputFailures_ = output_->failures();
        }
    }

    int aggregate() {
        std::vector<std::exception_ptr> reported;
        if (primary_) {
            reported.push_back(primary_);
        }
        const auto offer = [&](const std::exception_ptr& failure, const char* label) {
            // Failures are deduplicated by exception_ptr equality, so one exception reached
            // through two slots is reported once; when no primary exists, the first one offered
            // becomes primary.
            if (!failure || std::find(reported.begin(), reported.end(), failure) != reported.end()) {
                return;
            }
            reported.push_back(failure);
            if (!primary_) {
                primary_ = failure;
                return;
            }
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& error) {
                services_.writeError(std::string("AV receiver also observed ") + label + ": " + error.what() + "\n");
            } catch (...) {
                services_.writeError(std::string("AV receiver also observed an unrecognized ") + label + ".\n");
            }
        };
        offer(inputFailure_, "an independent input failure");
        offer(windowCloseFailure_, "an owned window-close cancellation failure");
        // An output startup failure caused by expiry is not reported.
        if (!isStartupCutShortByExpiry(outputFailures_.failure)) {
            offer(outputFailures_.failure, "a program audio failure");
        }
        offer(outputFailures_.cleanupFailure, "an owned audio teardown failure");
        offer(stopDispatchFailure_, "an audio stop dispatch failure");
        offer(joinFailure_, "an audio thread join failure");
        if (primary_) {
            // A primary failure leaves as an exception, and no summary is written.
            std::rethrow_exception(primary_);
        }
        services_.writeLine(summaryLine(audioPackets_, videoPackets_, renderedFrames_));
        return 0;
    }

    // An output that could not start because the authority expired meanwhile has not failed.
    bool isStartupCutShortByExpiry(const std::exception_ptr& failure) const {
        if (!failure) {
            return false;
        }
        try {
            std::rethrow_exception(failure);
        } catch (const ProgramAudioStartupDeadlineExceeded& startup) {
            // Counts only when that deadline was the authority's and the authority has passed.
            return expiredAt(startup.deadline);
        } catch (...) {
            return false;
        }
    }

    const AvReceiverBootstrap& bootstrap_;
    ParentControlPipe& pipe_;
    const AvReceiverServices& services_;
    const Clock& clock_;
    // Bytes charged per queued picture against kMaxQueuedPictureBytes.
    const std::uint64_t pictureBytes_;
    // Longest gap allowed between video arrivals, or between presentations.
    const std::int64_t stallBudgetNs_;

    std::unique_ptr<AvPictureWindow> window_;
    std::unique_ptr<JpegXsDecoder> decoder_;
    std::unique_ptr<AvProgramOutput> output_;
    std::unique_ptr<AvReceiverInput> input_;
    std::deque<DecodedVideo> queue_;
    // Sum of pictureBytes_ over the queued pictures.
    std::uint64_t queuedBytes_ = 0;

    std::int64_t startupDeadlineNs_ = 0;
    // Set once, when the audio device is first seen started.
    std::int64_t clockReadyDeadlineNs_ = 0;
    std::int64_t lastVideoArrivalNs_ = 0;
    std::int64_t lastPresentNs_ = 0;
    std::uint64_t audioPackets_ = 0;
    std::uint64_t videoPackets_ = 0;
    std::uint64_t renderedFrames_ = 0;
    bool videoSeen_ = false;
    bool renderedAny_ = false;
    bool clockWaitStarted_ = false;
    bool clockReady_ = false;

    std::exception_ptr primary_;
    // The failing component's recorded failure, preferred over the propagated exception.
    std::exception_ptr componentFailure_;
    std::exception_ptr windowCloseFailure_;
    std::exception_ptr stopDispatchFailure_;
    std::exception_ptr joinFailure_;
    std::exception_ptr inputFailure_;
    // The output's failure and cleanup failure, collected after the join.
    ProgramAudioOutput::Failures outputFailures_;
};

}  // namespace

int receiveProgramAv(const AvReceiverBootstrap& bootstrap, ParentControlPipe& controlPipe,
                     const AvReceiverServices& services) {
    // A STOP that is already pending writes the zero summary and opens nothing.
    if (controlPipe.pollStop()) {
        services.writeLine(summaryLine(0, 0, 0));
        return 0;
    }
    // Decoder availability is checked before any window or output opens.
    if (!JpegXsDecoder::isAvailable()) {
        fail("AV receiver JPEG XS decoder is unavailable.");
    }
    ReceiverRun run(bootstrap, controlPipe, services);
    return run.run();
}

// Parses the bootstrap file, opens the parent control pipe and the system services, then receives.
int runProgramAvReceiver(const std::filesystem::path& bootstrapJsonPath) {
    const AvReceiverBootstrap bootstrap = [&] {
        const ConfigDocument document = loadConfigDocument(bootstrapJsonPath);
        return parseAvReceiverBootstrap(document);
    }();
    ParentControlPipe controlPipe;
    const AvReceiverServices services = systemAvReceiverServices();
    return receiveProgramAv(bootstrap, controlPipe, services);
}

}  // namespace vexlor::xs
