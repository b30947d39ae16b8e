/*
 * Runs the publish-av command: it opens a JPEG XS encoder and an output writer, starts program
 * audio capture and then video capture, and passes their records through one shared handoff to a
 * packet sender. Each audio record is sent as soon as it is taken. Video is sent once per cadence
 * interval at a computed presentation deadline: a capture held by then is encoded, and otherwise
 * the previous access unit is sent again, flagged as a repeat. After the run begins, any failure
 * is kept as the primary failure while the components stop in a fixed order, and it is then
 * reported together with any cleanup failures. A clean STOP ends with a JSON summary line of
 * packet and frame counts.
 */
#include "avlink/program_av_publisher.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "avlink/av_capture_handoff.h"
#include "avlink/av_packet_sender.h"
#include "avlink/av_presentation_cadence.h"
#include "avlink/av_publisher_clock.h"
#include "avlink/describe_failure.h"
#include "jpegxs/jpegxs_encoder.h"
#include "platform/failure.h"
#include "shell/config_document.h"
#include "wire/av_packet.h"

namespace vexlor::xs {

namespace {

// Startup budget of five seconds, which start() further cuts to the authority deadline.
constexpr std::int64_t kStartupNs = 5'000'000'000;
// Longest single wait in every loop, so authority, health and STOP are rechecked at least every 10
// ms.
constexpr std::int64_t kLoopWaitNs = 10'000'000;
// Upper bound of 8 MiB on one encoded access unit; a larger or empty encoder output fails the run.
constexpr std::uint64_t kMaxAccessUnitBytes = 8'388'608;
// Audio durations are derived from frame counts at this rate, and packets are labelled 48 kHz
// stereo.
constexpr std::uint32_t kAudioRate = 48'000;

// Captured samples are copied to the wire as they lie in memory.
static_assert(std::endian::native == std::endian::little);

// Summary for a STOP that is already pending before anything opens; it matches the format stop()
// builds, with every count zero.
constexpr std::string_view kZeroEndLine =
    "{\"event\":\"program-av-stopped\",\"audioPackets\":0,\"videoPackets\":0,\"capturedFrames\":0,"
    "\"repeatedFrames\":0}\n";

// Adds a duration to a presentation time and fails instead of wrapping; for example, max - 10 plus
// 11 fails.
std::uint64_t checkedPresentationSum(std::uint64_t timeNs, std::uint64_t addNs) {
    if (addNs > std::numeric_limits<std::uint64_t>::max() - timeNs) {
        fail("AV publisher presentation clock overflow.");
    }
    return timeNs + addNs;
}

// One publish-av run from the opening of the encoder to its end; every failure from there on is held as
// the primary failure until the components have been stopped in their fixed order.
class PublisherRun {
public:
    // Only the handoff and cadence are built here, from the source origin and the target frame
    // rate; everything heavier opens in start(), so its failures are caught by run().
    PublisherRun(const AvPublisherTarget& target, ParentControlPipe& controlPipe, const AvPublisherServices& services,
                 std::shared_ptr<AvioControl> control, std::uint64_t origin100ns)
        : target_(target),
          pipe_(controlPipe),
          services_(services),
          clock_(*services.clock),
          control_(std::move(control)),
          origin100ns_(origin100ns),
          handoff_(origin100ns, clock_),
          cadence_(target.fpsNumerator, target.fpsDenominator) {}

    // An exception is captured rather than propagated, so stop() always runs and decides the
    // result; stopped_ set by start() means STOP came during capture startup, so publishing is
    // skipped.
    int run() {
        try {
            start();
            if (!stopped_) {
                publish();
            }
        } catch (...) {
            primary_ = std::current_exception();
        }
        return stop();
    }

private:
    void start() {
        encoder_ = JpegXsEncoder::create(target_.width, target_.height, target_.fpsNumerator, target_.fpsDenominator,
                                         target_.bitrateBps);
        writer_ = services_.openWriter(target_.outputUrl, control_);
        target_.checkAuthority(clock_);
        // Five seconds from now, unless the authority runs out sooner.
        startupDeadlineNs_ = std::min(clock_.steadyNs() + kStartupNs, target_.authorityDeadlineNs);

        // Program audio starts first: a loopback stream needs tens of milliseconds, on an idle sink up to
        // seconds, before its first packet can be timed, and the first picture of a still screen, read as
        // soon as the video capture runs, would not survive that wait.
        audio_ = services_.startAudio(target_, origin100ns_,
                                      [this](CapturedProgramAudio record) { handoff_.pushAudio(std::move(record)); });
        // A STOP during audio startup returns before video is started, and stop() tears down only
        // what exists.
        if (!waitUntilRunning(*audio_, nullptr, "AV publisher audio startup exceeded its deadline.")) {
            return;
        }

        video_ = services_.startVideo(target_, origin100ns_,
                                      [this](CapturedProgramVideo record) { handoff_.pushVideo(std::move(record)); });
        if (!waitUntilRunning(*video_, audio_.get(), "AV publisher video startup exceeded its deadline.")) {
            return;
        }
        // The sender exists only once both captures run; publish() uses it without checking, so it
        // must stay after both waits.
        sender_.emplace(target_, origin100ns_, clock_, *control_, *writer_, *video_);
    }

    // Waits, within the startup deadline, until `capture` runs, watching the authority, both captures and
    // the parent; false when STOP came first.
    bool waitUntilRunning(AvCaptureControl& capture, const AvCaptureControl* running, const char* lateMessage) {
        while (!capture.isRunning()) {
            target_.checkAuthority(clock_);
            capture.checkHealth();
            if (running != nullptr) {
                // While video starts, the already running audio capture is checked too, so a
                // failure there is not hidden by the wait.
                running->checkHealth();
            }
            if (pipe_.pollStop()) {
                stopped_ = true;
                return false;
            }
            const std::int64_t nowNs = clock_.steadyNs();
            if (nowNs >= startupDeadlineNs_) {
                fail(lateMessage);
            }
            // Audio gathered during the wait is discarded on each pass so it cannot pile up before
            // a picture exists.
            dropAudioBeforeTheFirstPicture();
            // Waits on the handoff at most 10 ms, and never past the startup deadline.
            handoff_.waitUntil(std::min(nowNs + kLoopWaitNs, startupDeadlineNs_));
        }
        return true;
    }

    // The stream begins with its first picture: audio captured while the screen capture sets up is not
    // sent, and would otherwise fill its 100 ms queue before the first picture arrives.
    void dropAudioBeforeTheFirstPicture() {
        // Once any video is held, audio is kept, since it now follows a picture.
        if (handoff_.hasVideo()) {
            return;
        }
        while (handoff_.takeAudio()) {
        }
    }

    // Current time on the source clock that capture records use, measured from origin100ns_.
    std::uint64_t sourceNowNs() const { return avPublisherSourceTimeNs(clock_, origin100ns_); }

    void publish() {
        for (;;) {
            target_.checkAuthority(clock_);
            video_->checkHealth();
            audio_->checkHealth();
            handoff_.checkQueueResidence();
            if (pipe_.pollStop()) {
                return;
            }
            const std::uint64_t nowNs = sourceNowNs();
            // After the first audio packet, the source clock passing that audio's end by
            // kAvResidenceNs means audio stalled; the nowNs >= check keeps the unsigned
            // subtraction from wrapping.
            if (lastAudioEndNs_ && nowNs >= *lastAudioEndNs_ && nowNs - *lastAudioEndNs_ >= kAvResidenceNs) {
                fail("AV publisher required audio source stopped advancing.");
            }
            // Nothing is sent until audio runs and both media are held; until then early audio
            // keeps being dropped and the wait is bounded by the startup deadline.
            if (!primed_) {
                dropAudioBeforeTheFirstPicture();
                if (audio_->isRunning() && handoff_.hasAudio() && handoff_.hasVideo()) {
                    primed_ = true;
                } else {
                    const std::int64_t steadyNs = clock_.steadyNs();
                    if (steadyNs >= startupDeadlineNs_) {
                        fail("AV publisher required first audio/video packet exceeded its startup deadline.");
                    }
                    handoff_.waitUntil(std::min(steadyNs + kLoopWaitNs, startupDeadlineNs_));
                    continue;
                }
            }
            // After priming, audio that is not running is tolerated only until the startup
            // deadline passes.
            if (!audio_->isRunning() && clock_.steadyNs() >= startupDeadlineNs_) {
                fail("AV publisher audio startup exceeded its deadline.");
            }
            // The first video deadline is one cadence interval after the oldest held capture; for
            // example, a capture at 1,000,000,000 ns with a 20,000,000 ns quotient gives
            // 1,020,000,000.
            if (!presentationNs_) {
                if (const std::optional<std::uint64_t> oldestNs = handoff_.oldestVideoTimeNs()) {
                    presentationNs_ = checkedPresentationSum(*oldestNs, cadence_.intervalQuotientNs());
                }
            }
            // At most one audio record is sent per pass, before the video deadline is checked.
            sendOldestAudio();
            if (presentationNs_ && sourceNowNs() >= *presentationNs_) {
                sendVideoAtDeadline();
            }
            // Written once, after at least one packet of each kind has gone out.
            if (!announced_ && videoPackets_ > 0 && audioPackets_ > 0) {
                services_.writeLine("{\"event\":\"program-av-publishing\"}\n");
                announced_ = true;
            }
            // While audio is still held, the loop skips the wait so the queue drains first.
            if (handoff_.hasAudio()) {
                continue;
            }
            waitForWork();
        }
    }

    void sendOldestAudio() {
        std::optional<CapturedProgramAudio> record = handoff_.takeAudio();
        if (!record) {
            return;
        }
        // Truncating duration at 48 kHz; for example, 480 frames give 480 * 1,000,000,000 / 48,000
        // = 10,000,000 ns.
        const std::uint64_t durationNs = std::uint64_t{record->frameCount} * 1'000'000'000 / kAudioRate;
        // Guards the end time that is stored in lastAudioEndNs_ below.
        if (durationNs > std::numeric_limits<std::uint64_t>::max() - record->sourceTimeNs) {
            fail("AV publisher audio source duration overflow.");
        }
        AvPacket packet;
        packet.mediaKind = avMediaAudio;
        packet.captureTimeNs = record->sourceTimeNs;
        // Audio is presented at its own source time.
        packet.presentationTimeNs = record->sourceTimeNs;
        packet.durationNs = durationNs;
        packet.sampleRate = kAudioRate;
        packet.channels = 2;
        packet.frameCount = record->frameCount;
        packet.samplePosition = record->devicePosition;
        // The float samples go out as raw bytes, which is valid because of the little-endian
        // assertion above.
        packet.payload.resize(record->samples.size() * sizeof(float));
        std::memcpy(packet.payload.data(), record->samples.data(), packet.payload.size());
        // An audio packet is never a repeat, and it is sent as of its source time.
        sender_->send(packet, record->sourceTimeNs, false);
        ++audioPackets_;
        // The end of this audio, which drives the stall check in publish().
        lastAudioEndNs_ = record->sourceTimeNs + durationNs;
    }

    void sendVideoAtDeadline() {
        const std::uint64_t deadlineNs = *presentationNs_;
        // Read before any encoding; a repeated frame is sent as of this reading.
        const std::uint64_t readingNs = sourceNowNs();
        bool repeated = true;
        // Takes a capture made by the deadline, if one is held; without one the previous access
        // unit is sent again, which needs an earlier capture to exist.
        if (std::optional<CapturedProgramVideo> record = handoff_.takeVideoCapturedBy(deadlineNs)) {
            // Residence is checked before and after encoding, so an encode slow enough to age the
            // capture past its bound fails.
            requireAvResident(record->sourceTimeNs, sourceNowNs());
            if (record->width != target_.width || record->height != target_.height) {
                fail("AV publisher captured source shape changed.");
            }
            // Encoded against the presentation deadline, not the capture time.
            lastAccessUnit_ = encoder_->encode(record->planes, deadlineNs);
            if (lastAccessUnit_.empty() || lastAccessUnit_.size() > kMaxAccessUnitBytes) {
                fail("AV publisher encoded video exceeds its receiver queue bound.");
            }
            lastCaptureNs_ = record->sourceTimeNs;
            ++capturedFrames_;
            repeated = false;
            requireAvResident(record->sourceTimeNs, sourceNowNs());
        } else if (!lastCaptureNs_) {
            fail("AV publisher has no captured frame at its presentation deadline.");
        }
        const std::uint64_t lateNowNs = sourceNowNs();
        // Whether the frame is new or repeated, overshooting the deadline by kAvResidenceNs fails.
        if (lateNowNs >= deadlineNs && lateNowNs - deadlineNs >= kAvResidenceNs) {
            fail("AV publisher video presentation exceeded 100 ms.");
        }

        // The cadence supplies each packet's duration, and the next deadline advances by exactly
        // that amount.
        const std::uint64_t durationNs = cadence_.nextDurationNs();

        AvPacket packet;
        packet.mediaKind = avMediaVideo;
        packet.flags = repeated ? avFlagRepeatedCapture : 0;
        packet.captureTimeNs = *lastCaptureNs_;
        packet.presentationTimeNs = deadlineNs;
        packet.durationNs = durationNs;
        packet.width = target_.width;
        packet.height = target_.height;
        packet.fpsNumerator = target_.fpsNumerator;
        packet.fpsDenominator = target_.fpsDenominator;
        // The access unit travels in the packet and comes back for the next repeat: it is never copied.
        packet.payload = std::move(lastAccessUnit_);
        try {
            // A new capture is sent as of its capture time, and a repeat as of the reading taken
            // on entry.
            sender_->send(packet, repeated ? readingNs : *lastCaptureNs_, repeated);
        } catch (...) {
            // Restores the access unit before rethrowing, so lastAccessUnit_ is not left holding a
            // moved-from vector.
            lastAccessUnit_ = std::move(packet.payload);
            throw;
        }
        lastAccessUnit_ = std::move(packet.payload);
        ++videoPackets_;
        if (repeated) {
            ++repeatedFrames_;
        }
        presentationNs_ = checkedPresentationSum(deadlineNs, durationNs);
    }

    // Waits at most 10 ms, never past the authority deadline, and shorter when the next video
    // deadline comes sooner; it returns at once when that deadline is already due.
    void waitForWork() {
        const std::int64_t steadyNs = clock_.steadyNs();
        std::int64_t wakeNs = std::min(steadyNs + kLoopWaitNs, target_.authorityDeadlineNs);
        if (presentationNs_) {
            const std::uint64_t nowNs = sourceNowNs();
            if (*presentationNs_ <= nowNs) {
                return;
            }
            // Both clocks count the same nanoseconds; the gap is below the loop's 10 ms unless far ahead.
            const std::uint64_t aheadNs = *presentationNs_ - nowNs;
            // For example, a deadline 4 ms ahead with the full 10 ms cap wakes after 4 ms.
            if (aheadNs < static_cast<std::uint64_t>(wakeNs - steadyNs)) {
                wakeNs = steadyNs + static_cast<std::int64_t>(aheadNs);
            }
        }
        handoff_.waitUntil(wakeNs);
    }

    // Runs one teardown step and appends "label: description; " to cleanup_ instead of throwing,
    // so later steps still run.
    template <class Step>
    void cleanupStep(const char* label, Step step) {
        try {
            step();
        } catch (...) {
            cleanup_ += label;
            cleanup_ += ": ";
            cleanup_ += describeFailure(std::current_exception());
            cleanup_ += "; ";
        }
    }

    int stop() {
        // After STOP the connection ends only once the peer has what was sent; any other end drops it.
        const bool deliverTail = !primary_ && writer_ != nullptr;
        if (!deliverTail) {
            // Cancels the shared control at once when there is a failure or no writer, so no tail
            // is delivered.
            control_->cancel();
        }
        // The handoff is stopped and emptied before any capture is asked to stop.
        handoff_.stopAndClear();
        // Video is asked to stop first, audio is then fully stopped, and video is stopped last.
        if (video_) {
            cleanupStep("video requestStop", [&] { video_->requestStop(); });
        }
        if (audio_) {
            cleanupStep("audio requestStop", [&] { audio_->requestStop(); });
            cleanupStep("audio stop", [&] { audio_->stop(); });
        }
        if (video_) {
            cleanupStep("video stop", [&] { video_->stop(); });
        }
        if (deliverTail) {
            // The last packet's 100 ms media deadline has passed by now; the close has budgets of its own.
            cleanupStep("writer finish", [&] {
                // The finish is bounded by the authority deadline through the shared control.
                control_->setOwnerDeadline(target_.authorityDeadlineNs);
                writer_->finish();
            });
            control_->cancel();
        }
        // The sender, built over the writer, control and video capture, is released before them.
        sender_.reset();
        writer_.reset();
        audio_.reset();
        video_.reset();
        encoder_.reset();
        // Any primary or cleanup failure becomes one exception that names both, and the summary
        // line is written only on a clean end.
        if (primary_ || !cleanup_.empty()) {
            fail("AV publisher failed: primary=" + describeFailure(primary_) + "; cleanup=" + cleanup_);
        }
        services_.writeLine("{\"event\":\"program-av-stopped\",\"audioPackets\":" + std::to_string(audioPackets_) +
                            ",\"videoPackets\":" + std::to_string(videoPackets_) +
                            ",\"capturedFrames\":" + std::to_string(capturedFrames_) +
                            ",\"repeatedFrames\":" + std::to_string(repeatedFrames_) + "}\n");
        return 0;
    }

    const AvPublisherTarget& target_;
    ParentControlPipe& pipe_;
    const AvPublisherServices& services_;
    const Clock& clock_;
    std::shared_ptr<AvioControl> control_;
    std::uint64_t origin100ns_;
    AvCaptureHandoff handoff_;

    std::unique_ptr<JpegXsEncoder> encoder_;
    std::unique_ptr<ByteStreamWriter> writer_;
    std::unique_ptr<AvCaptureControl> video_;
    std::unique_ptr<AvCaptureControl> audio_;
    // Present only once both captures run.
    std::optional<AvPacketSender> sender_;

    std::int64_t startupDeadlineNs_ = 0;
    AvPresentationCadence cadence_;
    // Next video deadline on the source clock; it stays empty until the first capture is held.
    std::optional<std::uint64_t> presentationNs_;
    // Last encoded access unit, which is reused for repeats.
    std::vector<std::uint8_t> lastAccessUnit_;
    // Capture time of the last encoded frame; while it is empty no repeat is possible.
    std::optional<std::uint64_t> lastCaptureNs_;
    std::optional<std::uint64_t> lastAudioEndNs_;
    std::uint64_t audioPackets_ = 0;
    std::uint64_t videoPackets_ = 0;
    std::uint64_t capturedFrames_ = 0;
    std::uint64_t repeatedFrames_ = 0;
    // Set once audio runs and both media have been held at the same time.
    bool primed_ = false;
    bool announced_ = false;
    // Set when STOP arrives during capture startup.
    bool stopped_ = false;
    // First failure of the run; it takes precedence in the message stop() builds.
    std::exception_ptr primary_;
    // Accumulated "label: description; " entries from failed teardown steps.
    std::string cleanup_;
};

}  // namespace

int publishProgramAv(const AvPublisherTarget& target, ParentControlPipe& controlPipe,
                     const AvPublisherServices& services) {
    // A STOP that is already pending writes the zero summary and opens nothing.
    if (controlPipe.pollStop()) {
        services.writeLine(kZeroEndLine);
        return 0;
    }
    const Clock& clock = *services.clock;
    auto control = std::make_shared<AvioControl>(clock);
    // The shared control is bound by the authority deadline from the start.
    control->setOwnerDeadline(target.authorityDeadlineNs);
    const std::uint64_t source100ns = avPublisherSourceClock100ns(clock);
    // The origin is placed 1,000,000 units of 100 ns, that is 100 ms, before the current source
    // reading, which must be at least that large.
    if (source100ns < 1'000'000) {
        fail("AV publisher common clock origin is unavailable.");
    }
    PublisherRun run(target, controlPipe, services, std::move(control), source100ns - 1'000'000);
    return run.run();
}

// Parses the target file, opens the parent control pipe and the system services, then publishes.
int runProgramAvPublisher(const std::filesystem::path& targetJsonPath) {
    const AvPublisherTarget target = [&] {
        const ConfigDocument document = loadConfigDocument(targetJsonPath);
        return parseAvPublisherTarget(document);
    }();
    ParentControlPipe controlPipe;
    const AvPublisherServices services = systemAvPublisherServices();
    return publishProgramAv(target, controlPipe, services);
}

}  // namespace vexlor::xs
