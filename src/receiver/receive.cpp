/*
 * Runs one receive pass: a session opens the input, event sink, optional decoder and optional
 * window, then reads chunks into the VXLF scanner and handles each resync, error or frame. A frame
 * is logged, decoded when asked, paced and presented. Every step feeds the shared summary and
 * activity windows, which finish turns into the exit code. The stop flag is set by the
 * expected-frame count or by a render failure, and it ends the read loop. The calls must run in
 * the order start, run, finish.
 */
#include "receiver/receive.h"

#include <array>
#include <exception>
#include <memory>
#include <string>

#include "jpegxs/jpegxs_decoder.h"
#include "platform/clock.h"
#include "present/plane_renderer.h"
#include "receiver/receive_bootstrap.h"
#include "receiver/receive_summary.h"
#include "relay/frame_id_order.h"
#include "relay/frame_pacer.h"
#include "relay/timing_stats.h"
#include "shell/event_sink.h"
#include "shell/json_members.h"
#include "transport/avio_stream.h"
#include "transport/file_stream.h"
#include "wire/vxlf_scanner.h"

namespace vexlor::xs {

namespace {

// A frame larger than this arrives over several reads, and the scanner keeps the bytes of a frame
// that is not yet complete between pushes.
constexpr std::size_t kReadBufferBytes = 4096;

// Counts the distance from the window's last instant to nowNs, once the window has one.
void recordDistance(InterFrameStats& stats, const ActivityWindow& window, std::int64_t nowNs,
                    std::uint64_t intervalUs) {
    // Only an instant already marked on the window gives a distance, so the first marked frame
    // records nothing.
    if (window.firstNs) {
        stats.record(elapsedUs(window.lastNs, nowNs), intervalUs);
    }
}

class ReceiveSession {
public:
    ReceiveSession(ReceiveBootstrap bootstrap, std::int64_t startTimeNs)
        : bootstrap_(std::move(bootstrap)), startTimeNs_(startTimeNs) {
        summary_.timingWarmupFrames = bootstrap_.timingWarmupFrames;
    }

    void start() {
        // An empty URL selects the file path; otherwise the URL is read through the AVIO reader.
        if (bootstrap_.inputUrl.empty()) {
            input_ = openFileReader(bootstrap_.inputPath);
        } else {
            input_ = openAvioReader(bootstrap_.inputUrl, nullptr);
        }
        sink_ = openEventSink(bootstrap_.telemetryPath);
        if (bootstrap_.decodeJpegXs) {
            decoder_ = JpegXsDecoder::create();
            // Reserving needs both sizes; planes are asked for only when a window will show them.
            if (bootstrap_.expectedWidth && bootstrap_.expectedHeight) {
                decoder_->reserve(*bootstrap_.expectedWidth, *bootstrap_.expectedHeight, bootstrap_.expectedPixelFormat,
                                  {.planes = bootstrap_.renderWindow});
            }
        }
        if (bootstrap_.renderWindow) {
            // No close callback is passed: a closed window is learned through isClosed after each
            // present.
            renderer_ = PlaneRenderer::create(bootstrap_.windowTitle, {});
            // A pixel format that the renderer cannot show still opens the window, but leaves it
            // without a picture.
            if (bootstrap_.expectedWidth && bootstrap_.expectedHeight && !bootstrap_.expectedPixelFormat.empty()) {
                renderer_->presentBlack(static_cast<std::int32_t>(*bootstrap_.expectedWidth),
                                        static_cast<std::int32_t>(*bootstrap_.expectedHeight),
                                        bootstrap_.expectedPixelFormat);
            }
        }
        writeEvent(sink_, eventBody("worker-start").add("mode", "receive").text());
    }

    // A read of zero bytes ends the loop. A failure from reading or scanning ends the whole run:
    // it is recorded as a receive error, and finish still follows.
    void run() {
        try {
            std::array<std::byte, kReadBufferBytes> buffer{};
            while (!stop_) {
                const std::uint64_t count = input_->read(buffer);
                if (count == 0) {
                    break;
                }
                for (VxlfScanResult& result : scanner_.push(std::span<const std::byte>(buffer.data(), count))) {
                    handle(result);
                    // Results left over from the same push are not handled once a stop is set.
                    if (stop_) {
                        break;
                    }
                }
            }
        } catch (const std::exception& failure) {
            summary_.recordError(failure.what());
            writeEvent(sink_, eventBody("receive-error").add("message", failure.what()).text());
        }
    }

    // The exit code comes from the summary, which is built before the window and decoder are let
    // go.
    int finish() {
        const int exitCode =
            finishReceiveSummary(summary_, activity_, bootstrap_, scanner_.bufferedBytes(), startTimeNs_, sink_);
        renderer_.reset();
        decoder_.reset();
        return exitCode;
    }

private:
    void handle(VxlfScanResult& result) {
        switch (result.kind) {
            case VxlfScanResultKind::Resync:
                summary_.frameStream.countResync(result.droppedBytes);
                writeEvent(sink_, eventBody("resync").add("droppedBytes", result.droppedBytes).text());
                break;
            case VxlfScanResultKind::Error:
                summary_.recordError(result.message);
                writeEvent(sink_, eventBody("frame-error")
                                      .add("reason", frameErrorName(result.errorCode))
                                      .add("message", result.message)
                                      .text());
                break;
            case VxlfScanResultKind::Frame: handleFrame(result.header, result.payload); break;
        }
    }

    // Every frame is counted and logged whether or not it decodes; decode failures are recorded
    // and do not stop the loop.
    void handleFrame(const VxlfFrameHeader& header, const std::vector<std::uint8_t>& payload) {
        const std::int64_t receivedNs = steadyNowNs();
        const std::uint64_t intervalUs = frameIntervalUs(header);
        ++summary_.framesReceived;
        // A zero numerator or denominator leaves the rate at 0 rather than dividing; for example,
        // 60000/1001 gives about 59.94.
        summary_.expectedFps = (header.fpsNumerator == 0 || header.fpsDenominator == 0)
                                   ? 0.0
                                   : static_cast<double>(header.fpsNumerator) / header.fpsDenominator;
        frameIds_.next(header.frameId, summary_.frameStream, summary_.frameOrder);

        // Frames count from 1, so with 5 warmup frames frame 6 is the first timed one, and it
        // records no distance because the window has only just been marked.
        if (summary_.framesReceived > bootstrap_.timingWarmupFrames) {
            ++summary_.timedReceiveFrames;
            recordDistance(summary_.receiveInterFrame, activity_.timedReception, receivedNs, intervalUs);
            activity_.timedReception.mark(receivedNs);
        }

        writeEvent(sink_, eventBody("frame-received")
                              .add("frameId", header.frameId)
                              .add("payloadLength", header.payloadLength)
                              .add("profileId", header.profileId)
                              .add("width", header.width)
                              .add("height", header.height)
                              .add("fpsNumerator", header.fpsNumerator)
                              .add("fpsDenominator", header.fpsDenominator)
                              .add("bitDepth", header.bitDepth)
                              .add("chroma", chromaName(header.chromaCode))
                              .add("pixelFormat", pixelFormatName(header.pixelFormatCode))
                              .add("colorRange", colorRangeName(header.colorRangeCode))
                              .text());

        if (decoder_) {
            try {
                decodeAndPresent(header, payload, intervalUs);
            } catch (const std::exception& failure) {
                ++summary_.decodeErrors;
                summary_.recordError(failure.what());
                writeEvent(sink_, eventBody("decode-error").add("message", failure.what()).text());
            }
        }

        // The measured time covers decoding, pacing sleep and presenting, measured from the
        // frame's arrival.
        summary_.frameProcessTime.record(elapsedUs(receivedNs, steadyNowNs()), intervalUs);
        // With 100 expected frames, the 100th received frame sets the stop, whether or not it
        // decoded.
        if (!stop_ && bootstrap_.expectedFrames && summary_.framesReceived >= *bootstrap_.expectedFrames) {
            stop_ = true;
        }
    }

    void decodeAndPresent(const VxlfFrameHeader& header, const std::vector<std::uint8_t>& payload,
                          std::uint64_t intervalUs) {
        const std::int64_t t0 = steadyNowNs();
        // Planes are asked for only when there is a window, so a run without one gets no plane
        // data.
        const JpegXsDecodeResult decoded = decoder_->decode(payload, {.planes = renderer_ != nullptr}, &header);
        const std::int64_t t1 = steadyNowNs();
        const std::uint64_t decodeUs = elapsedUs(t0, t1);
        summary_.decodeTime.record(decodeUs, intervalUs);
        summary_.decodedFrames += decoded.frameCount;
        if (decoded.frameCount > 0) {
            activity_.decode.mark(t1);
        }
        // A count above one is recorded as a mismatch, but the single picture is still checked and
        // shown.
        if (decoded.frameCount != 1) {
            ++summary_.decodedFrameCountMismatch;
            summary_.recordError("JPEG XS decoder did not output exactly one frame for one VXLF payload.");
        }
        if (decoded.frameCount == 0) {
            return;
        }
        const DecodedPicture& picture = decoded.picture;
        // Size and format mismatches against the bootstrap are only recorded; the renderer itself
        // checks the picture against the frame header.
        if ((bootstrap_.expectedWidth && *bootstrap_.expectedWidth != static_cast<std::uint32_t>(picture.width)) ||
            (bootstrap_.expectedHeight && *bootstrap_.expectedHeight != static_cast<std::uint32_t>(picture.height))) {
            ++summary_.decodedSizeMismatch;
            summary_.recordError("JPEG XS decoded frame size mismatch.");
        }
        if (!bootstrap_.expectedPixelFormat.empty() && bootstrap_.expectedPixelFormat != picture.pixelFormat) {
            ++summary_.decodedPixelFormatMismatch;
            summary_.recordError("JPEG XS decoded pixel format mismatch.");
        }
        writeEvent(sink_, eventBody("frame-decoded")
                              .add("frameId", header.frameId)
                              .add("framesDecodedFromPayload", decoded.frameCount)
                              .add("width", picture.width)
                              .add("height", picture.height)
                              .add("pixelFormat", picture.pixelFormat)
                              .add("decodeUs", decodeUs)
                              .text());
        if (renderer_) {
            present(header, picture, intervalUs);
        }
    }

    void present(const VxlfFrameHeader& header, const DecodedPicture& picture, std::uint64_t intervalUs) {
        // Only positive sleeps are recorded in the playout statistics.
        const std::int64_t sleepMs = pacer_.pace(header);
        if (sleepMs > 0) {
            summary_.playoutSleep.record(static_cast<std::uint64_t>(sleepMs));
        }
        try {
            const std::int64_t tr0 = steadyNowNs();
            renderer_->present(picture, header);
            const std::int64_t tr1 = steadyNowNs();
            const std::uint64_t renderUs = elapsedUs(tr0, tr1);
            summary_.renderTime.record(renderUs, intervalUs);
            // A closed window still costs a present call each frame, and its time is recorded, but
            // decoding goes on because a close does not set the stop.
            if (renderer_->isClosed()) {
                summary_.renderWindowClosed = true;
                return;
            }
            if (summary_.framesReceived > bootstrap_.timingWarmupFrames) {
                ++summary_.timedRenderFrames;
                recordDistance(summary_.renderInterFrame, activity_.presentation, tr1, intervalUs);
            }
            // Marked during warmup too, so the first timed frame measures from the last warmup
            // presentation, unlike reception, whose window is marked only after warmup.
            activity_.presentation.mark(tr1);
            ++summary_.renderedFrames;
            writeEvent(sink_, eventBody("frame-rendered")
                                  .add("frameId", header.frameId)
                                  .add("playoutSleepMs", sleepMs)
                                  .add("renderUs", renderUs)
                                  .text());
        } catch (const std::exception& failure) {
            ++summary_.renderErrors;
            summary_.recordError(failure.what());
            writeEvent(sink_, eventBody("render-error").add("message", failure.what()).text());
            // Unlike decode errors, a render failure ends the session, because it sets the stop.
            stop_ = true;
        }
    }

    ReceiveBootstrap bootstrap_;
    std::int64_t startTimeNs_;
    std::unique_ptr<ByteStreamReader> input_;
    EventSink sink_;
    std::unique_ptr<JpegXsDecoder> decoder_;
    std::unique_ptr<PlaneRenderer> renderer_;
    VxlfFrameScanner scanner_;
    FramePacer pacer_;
    // Set by the expected-frame count or a render failure; checked between results and between
    // reads.
    bool stop_ = false;
    FrameIdOrder frameIds_;
    ReceiveActivity activity_;
    ReceiveSummary summary_;
};

}  // namespace

// A failure in reading the bootstrap or in start leaves this function, while failures inside run
// are recorded into the summary.
int runReceive(const std::filesystem::path& bootstrapJsonPath) {
    ReceiveBootstrap bootstrap = readReceiveBootstrap(bootstrapJsonPath);
    ReceiveSession session(std::move(bootstrap), steadyNowNs());
    session.start();
    session.run();
    return session.finish();
}

}  // namespace vexlor::xs
