/*
 * Runs one publish. It reads the target, opens an event sink, relays bytes from a file or URL
 * input to a file or URL output, then reports a summary and its verdict. PublishRelay copies
 * either raw chunks, optionally held to a byte-rate ceiling, or frames found by VxlfFrameScanner.
 * Each frame is paced by its id and re-encoded before it is written. Both paths share write
 * accounting and a heartbeat event. Any exception from opening, reading, writing or finishing ends
 * the relay and is counted and reported, and the summary is still completed and written.
 */
#include "relay/publish.h"

#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "relay/frame_id_order.h"
#include "relay/frame_pacer.h"
#include "relay/output_timing.h"
#include "relay/publish_summary.h"
#include "relay/publish_target.h"
#include "relay/timing_stats.h"
#include "relay/worker_summary.h"
#include "shell/event_sink.h"
#include "shell/json_members.h"
#include "transport/avio_stream.h"
#include "transport/file_stream.h"
#include "wire/vxlf_frame.h"
#include "wire/vxlf_scanner.h"

namespace vexlor::xs {

namespace {

// Heartbeats are checked only after a write, so a stalled input sends none.
constexpr std::int64_t kHeartbeatIntervalUs = 1'000'000;

// The relay between the opened target and the summary: everything in here is the guarded region.
class PublishRelay {
public:
    // The heartbeat clock starts at the run's start, so the first heartbeat comes about one second
    // after the first write at the earliest.
    PublishRelay(const PublishTarget& target, PublishSummary& summary, EventSink& sink, std::int64_t startNs)
        : target_(target), summary_(summary), sink_(sink), startNs_(startNs), lastHeartbeatNs_(startNs) {}

    void run() {
        std::unique_ptr<ByteStreamReader> input;
        std::unique_ptr<ByteStreamWriter> output;
        // A listening SRT output must be waiting before the input starts to deliver.
        const bool listenerOutput =
            target_.outputUrl.starts_with("srt://") && target_.outputUrl.find("mode=listener") != std::string::npos;
        // In every other case the input is opened first.
        if (listenerOutput) {
            output = openOutput();
            input = openInput();
        } else {
            input = openInput();
            output = openOutput();
        }
        // One buffer of chunkBytes is reused for every read.
        std::vector<std::byte> buffer(target_.chunkBytes);
        if (target_.framePacing) {
            relayFrames(*input, *output, buffer);
        } else {
            relayRaw(*input, *output, buffer);
        }
        // Flushed before finish so that buffered writes reach the output first.
        output->flush();
        // Before the close delay: a receiver that knows the frame count ends the connection during it, and a
        // tail that cannot be delivered fails the relay like a write would.
        output->finish();
        // The close delay keeps the finished output open; it is recorded and reported only when it
        // is configured.
        if (target_.closeDelayMs > 0) {
            const std::int64_t delayNs = static_cast<std::int64_t>(target_.closeDelayMs) * 1'000'000;
            sleepUntilSteadyNs(saturatedDeadlineNs(steadyNowNs(), static_cast<double>(delayNs)));
            summary_.closeDelayMs = target_.closeDelayMs;
            emit(eventBody("publish-close-delay").add("delayMs", target_.closeDelayMs));
        }
        buffer = {};
        // Output is destroyed before input, the reverse of the usual opening order.
        output.reset();
        input.reset();
    }

private:
    std::unique_ptr<ByteStreamReader> openInput() const {
        // An empty inputUrl selects the file path; the same rule picks the output below.
        return target_.inputUrl.empty() ? openFileReader(target_.inputPath) : openAvioReader(target_.inputUrl);
    }

    std::unique_ptr<ByteStreamWriter> openOutput() const {
        return target_.outputUrl.empty() ? openFileWriter(target_.outputPath) : openAvioWriter(target_.outputUrl);
    }

    void relayRaw(ByteStreamReader& input, ByteStreamWriter& output, std::vector<std::byte>& buffer) {
        while (true) {
            // A zero-byte read is treated as the end of input.
            const std::uint64_t count = input.read(buffer);
            if (count == 0) {
                return;
            }
            summary_.bytesRead += count;
            const std::int64_t writeStart = steadyNowNs();
            output.write(std::span<const std::byte>(buffer.data(), count));
            const std::int64_t writeEnd = steadyNowNs();
            recordWrite(writeStart, writeEnd, count);
            // Pacing comes after the write, so the sleep holds back the next chunk rather than
            // this one.
            if (target_.maxBytesPerSecond > 0) {
                paceBytes();
            }
            heartbeat(writeEnd);
        }
    }

    // Holds the average rate since the start to the ceiling; bursts below it are not smoothed.
    void paceBytes() {
        // For example, 10,000,000 bytes written at 5,000,000 B/s gives a deadline 2 s after the
        // start. If only 1.5 s have passed, the relay sleeps 0.5 s.
        const double offsetNs =
            static_cast<double>(summary_.bytesWritten) * 1e9 / static_cast<double>(target_.maxBytesPerSecond);
        const std::int64_t deadline = saturatedDeadlineNs(startNs_, offsetNs);
        const std::int64_t now = steadyNowNs();
        if (deadline > now) {
            sleepUntilSteadyNs(deadline);
            // The sleep is recorded in whole milliseconds, truncated.
            summary_.paceSleep.record(static_cast<std::uint64_t>((deadline - now) / 1'000'000));
        }
    }

    void relayFrames(ByteStreamReader& input, ByteStreamWriter& output, std::vector<std::byte>& buffer) {
        // The scanner keeps partial frames between reads, so any bytes still buffered at end of
        // input are an unfinished frame.
        VxlfFrameScanner scanner;
        while (true) {
            const std::uint64_t count = input.read(buffer);
            if (count == 0) {
                summary_.bufferedBytesAtEnd = scanner.bufferedBytes();
                if (summary_.bufferedBytesAtEnd != 0) {
                    countError("Publish input ended with an incomplete VXLF frame buffered.");
                    emit(eventBody("publish-frame-error")
                             .add("reason", "INCOMPLETE_PAYLOAD")
                             .add("message", "Input ended with buffered bytes")
                             .add("bufferedBytes", summary_.bufferedBytesAtEnd));
                }
                return;
            }
            summary_.bytesRead += count;
            // One read can yield several results, which are handled in scanner order.
            for (const VxlfScanResult& result : scanner.push(std::span<const std::byte>(buffer.data(), count))) {
                switch (result.kind) {
                    case VxlfScanResultKind::Resync:
                        summary_.frameStream.countResync(result.droppedBytes);
                        emit(eventBody("publish-resync").add("droppedBytes", result.droppedBytes));
                        break;
                    case VxlfScanResultKind::Error:
                        // A frame error raises both frameErrors and the general error count.
                        ++summary_.frameErrors;
                        countError(result.message);
                        emit(eventBody("publish-frame-error")
                                 .add("reason", frameErrorName(result.errorCode))
                                 .add("message", result.message));
                        break;
                    case VxlfScanResultKind::Frame: forwardFrame(output, result); break;
                }
            }
        }
    }

    void forwardFrame(ByteStreamWriter& output, const VxlfScanResult& frame) {
        // Pacing sleeps before the frame is encoded and written, so the sleep is not part of
        // writeUs.
        const std::int64_t plannedSleepMs = pacer_.pace(frame.header);
        if (plannedSleepMs > 0) {
            summary_.paceSleep.record(static_cast<std::uint64_t>(plannedSleepMs));
        }
        // bytesWritten counts this encoded size while bytesRead counts raw input, and summaryIsOk
        // requires the two to be equal.
        const std::vector<std::uint8_t> bytes = encodeVxlfFrame(frame.header, frame.payload);
        const std::int64_t writeStart = steadyNowNs();
        output.write(std::as_bytes(std::span(bytes)));
        // With flushEveryFrame, the flush falls inside the timed write.
        if (target_.flushEveryFrame) {
            output.flush();
        }
        const std::int64_t writeEnd = steadyNowNs();
        recordWrite(writeStart, writeEnd, bytes.size());

        const std::uint64_t frameId = frame.header.frameId;
        // Incremented before the meter runs, so the meter's warm-up check sees this frame.
        ++summary_.framesForwarded;
        frameIds_.next(frameId, summary_.frameStream, summary_.frameOrder);
        outputTiming_.record(summary_, writeStart, frameIntervalUs(frame.header));

        emit(eventBody("publish-frame")
                 .add("frameId", frameId)
                 .add("bytesWritten", bytes.size())
                 .add("writeUs", elapsedUs(writeStart, writeEnd))
                 .add("paceSleepMs", plannedSleepMs));
        heartbeat(writeEnd);
    }

    void recordWrite(std::int64_t writeStart, std::int64_t writeEnd, std::uint64_t byteCount) {
        summary_.writeTime.record(elapsedUs(writeStart, writeEnd), 0);
        summary_.bytesWritten += byteCount;
        ++summary_.chunks;
    }

    void heartbeat(std::int64_t writeEnd) {
        // A heartbeat is sent once at least 1,000,000 µs have passed since the last one, or since
        // the start.
        if (static_cast<std::int64_t>(elapsedUs(lastHeartbeatNs_, writeEnd)) < kHeartbeatIntervalUs) {
            return;
        }
        lastHeartbeatNs_ = writeEnd;
        JsonMembers body =
            eventBody("publish-heartbeat").add("bytesWritten", summary_.bytesWritten).add("chunks", summary_.chunks);
        // The frame count is included only in frame mode.
        if (target_.framePacing) {
            body.add("framesForwarded", summary_.framesForwarded);
        }
        emit(body);
    }

    void countError(const std::string& message) {
        ++summary_.errors;
        if (summary_.firstError.empty()) {
            summary_.firstError = message;
        }
    }

    void emit(const JsonMembers& body) { writeEvent(sink_, body.text()); }

    const PublishTarget& target_;
    PublishSummary& summary_;
    EventSink& sink_;
    const std::int64_t startNs_;
    std::int64_t lastHeartbeatNs_;
    // The pacer, the id tracker and the meter each keep state across all frames of one run.
    FramePacer pacer_;
    FrameIdOrder frameIds_;
    OutputTimingMeter outputTiming_;
};

// Every relay needs no errors, at least one byte written, and as many bytes written as read. Frame
// mode also needs at least one forwarded frame and no resyncs, frame errors, gaps, reordering,
// over6x output intervals or leftover bytes.
bool summaryIsOk(const PublishSummary& summary) {
    const bool relayed = summary.errors == 0 && summary.bytesRead == summary.bytesWritten && summary.bytesWritten != 0;
    if (!summary.framePacing) {
        return relayed;
    }
    return relayed && summary.framesForwarded > 0 && summary.frameStream.resyncEvents == 0 &&
           summary.frameErrors == 0 && summary.frameOrder.gapFrames == 0 && summary.frameOrder.outOfOrderFrames == 0 &&
           summary.outputInterFrame.over6x == 0 && summary.bufferedBytesAtEnd == 0;
}

}  // namespace

int runPublish(const std::filesystem::path& targetJsonPath) {
    const PublishTarget target = readPublishTarget(targetJsonPath);
    // The start time is taken before the sink opens, so elapsed time and byte pacing both include
    // opening it.
    const std::int64_t startNs = steadyNowNs();
    EventSink sink = openEventSink(target.telemetryPath);
    writeEvent(sink, eventBody("worker-start").add("mode", "publish").text());

    PublishSummary summary;
    summary.framePacing = target.framePacing;
    summary.flushEveryFrame = target.flushEveryFrame;
    summary.timingWarmupFrames = target.timingWarmupFrames;
    try {
        PublishRelay(target, summary, sink, startNs).run();
    } catch (const std::exception& failure) {
        ++summary.errors;
        // A caught failure's message becomes firstError only if none was recorded during the
        // relay.
        if (summary.firstError.empty()) {
            summary.firstError = failure.what();
        }
        writeEvent(sink, eventBody("publish-error").add("message", failure.what()).text());
    }

    // Elapsed time covers the whole run, including the close delay.
    summary.elapsedMs = static_cast<double>(elapsedUs(startNs, steadyNowNs())) / 1000.0;
    // bytes × 8 / (ms × 1000) gives megabits per second: 12,500,000 bytes in 1000 ms gives 100
    // Mbps.
    summary.throughputMbps =
        summary.elapsedMs > 0 ? static_cast<double>(summary.bytesWritten) * 8.0 / (summary.elapsedMs * 1000.0) : 0.0;
    summary.ok = summaryIsOk(summary);
    return reportWorkerSummary(sink, publishSummaryJson(summary), summary.ok);
}

}  // namespace vexlor::xs
