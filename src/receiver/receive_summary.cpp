/*
 * Turns one receive's counters and activity windows into final durations, rates, a pass/fail
 * verdict and a JSON object. completeReceiveSummary derives the durations and rates from the
 * windows and records an unfinished tail or a count mismatch as an error. It then combines errors,
 * stream and order counts and, in strict mode, timing counts into ok. finishReceiveSummary runs it
 * at the current steady-clock time and passes the JSON and the verdict to reportWorkerSummary,
 * whose result it returns. receiveSummaryJson writes the millisecond and fps figures with three
 * decimals.
 */
#include "receiver/receive_summary.h"

#include "platform/clock.h"
#include "receiver/receive_bootstrap.h"
#include "relay/worker_summary.h"
#include "shell/json_members.h"

namespace vexlor::xs {

namespace {

// Truncates to whole microseconds before scaling: 1,234,567 ns becomes 1234 µs, then 1.234 ms. A
// window that was never marked gives 0.
double windowMs(const ActivityWindow& window) {
    if (!window.firstNs) {
        return 0.0;
    }
    return static_cast<double>((window.lastNs - *window.firstNs) / 1000) / 1000.0;
}

// n frames bound n-1 intervals, so 31 frames across 1000 ms give 30 fps. A single frame falls back
// to 1000/ms, so 1 frame over 40 ms gives 25. Zero frames or a non-positive span give 0.
double rate(std::uint64_t count, double ms) {
    if (count == 0 || ms <= 0.0) {
        return 0.0;
    }
    if (count == 1) {
        return 1000.0 / ms;
    }
    return static_cast<double>(count - 1) / (ms / 1000.0);
}

}  // namespace

void ReceiveSummary::recordError(const std::string& message) {
    ++errors;
    // Later messages only raise the count, so firstError always names the earliest failure.
    if (firstError.empty()) {
        firstError = message;
    }
}

void completeReceiveSummary(ReceiveSummary& summary, const ReceiveActivity& activity, const ReceiveBootstrap& bootstrap,
                            std::uint64_t scannerBufferedBytes, std::int64_t startTimeNs, std::int64_t endNs,
                            EventSink& sink) {
    // Uses the same microsecond truncation as windowMs.
    summary.elapsedMs = static_cast<double>((endNs - startTimeNs) / 1000) / 1000.0;
    summary.receiveActiveMs = windowMs(activity.timedReception);
    summary.decodeActiveMs = windowMs(activity.decode);
    summary.renderActiveMs = windowMs(activity.presentation);
    // Each rate pairs a count with its own window. The receive rate uses timedReceiveFrames rather
    // than framesReceived.
    summary.receiveFps = rate(summary.timedReceiveFrames, summary.receiveActiveMs);
    summary.decodeFps = rate(summary.decodedFrames, summary.decodeActiveMs);
    summary.renderFps = rate(summary.renderedFrames, summary.renderActiveMs);

    summary.bufferedBytesAtEnd = scannerBufferedBytes;
    // Leftover scanner bytes mean the input stopped partway through a frame. This is recorded both
    // as an error and as a frame-error event.
    if (scannerBufferedBytes != 0) {
        summary.recordError("Input ended with an incomplete VXLF frame buffered.");
        writeEvent(sink, eventBody("frame-error")
                             .add("reason", "INCOMPLETE_PAYLOAD")
                             .add("message", "Input ended with buffered bytes")
                             .add("bufferedBytes", scannerBufferedBytes)
                             .text());
    }
    // The count checks apply only when the bootstrap sets an expectation. A mismatch counts
    // through errors and so fails ok.
    if (bootstrap.expectedFrames && summary.framesReceived != *bootstrap.expectedFrames) {
        summary.recordError("Received frame count does not match expectedFrames.");
    }
    if (bootstrap.expectedDecodedFrames && summary.decodedFrames != *bootstrap.expectedDecodedFrames) {
        summary.recordError("Decoded frame count does not match expectedDecodedFrames.");
    }

    // Because the mismatches above were already recorded, errors also covers the buffered tail and
    // the count checks. A render window that was closed fails the run on its own.
    bool ok = summary.errors == 0 && summary.frameStream.resyncEvents == 0 && summary.frameOrder.gapFrames == 0 &&
              summary.frameOrder.outOfOrderFrames == 0 && !summary.renderWindowClosed &&
              summary.bufferedBytesAtEnd == 0;
    // Under strict timing, any receive interval counted in over6x or any decode over budget fails
    // the run. Render intervals count only when a window renders.
    if (bootstrap.strictTiming) {
        ok = ok && summary.receiveInterFrame.over6x == 0 && summary.decodeTime.overBudget == 0 &&
             (!bootstrap.renderWindow || summary.renderInterFrame.over6x == 0);
    }
    if (bootstrap.expectedFrames) {
        ok = ok && summary.framesReceived == *bootstrap.expectedFrames;
        // The fps floor applies only with at least 30 timed frames, a known expected rate and
        // strict timing. For example, expectedFps 50 gives a floor of 49.
        if (summary.timedReceiveFrames >= 30 && summary.expectedFps > 0.0 && bootstrap.strictTiming) {
            const double floorFps = 0.98 * summary.expectedFps;
            if (!bootstrap.renderWindow) {
                if (summary.timedReceiveFrames > 1) {
                    ok = ok && summary.receiveFps >= floorFps;
                }
            } else if (summary.renderedFrames > 1) {
                ok = ok && summary.renderFps >= floorFps;
            }
        }
    }
    summary.ok = ok;
}

int finishReceiveSummary(ReceiveSummary& summary, const ReceiveActivity& activity, const ReceiveBootstrap& bootstrap,
                         std::uint64_t scannerBufferedBytes, std::int64_t startTimeNs, EventSink& sink) {
    completeReceiveSummary(summary, activity, bootstrap, scannerBufferedBytes, startTimeNs, steadyNowNs(), sink);
    return reportWorkerSummary(sink, receiveSummaryJson(summary), summary.ok);
}

std::string receiveSummaryJson(const ReceiveSummary& s) {
    JsonMembers json;
    json.add("ok", s.ok);
    json.add("framesReceived", s.framesReceived);
    addFrameStreamMembers(json, s.frameStream);
    json.add("errors", s.errors);
    json.add("decodedFrames", s.decodedFrames);
    json.add("decodeErrors", s.decodeErrors);
    json.add("decodedFrameCountMismatch", s.decodedFrameCountMismatch);
    json.add("decodedSizeMismatch", s.decodedSizeMismatch);
    json.add("decodedPixelFormatMismatch", s.decodedPixelFormatMismatch);
    json.add("renderedFrames", s.renderedFrames);
    json.add("renderErrors", s.renderErrors);
    json.add("renderWindowClosed", s.renderWindowClosed);
    addSleepMembers(json, "playout", s.playoutSleep);
    addFrameOrderMembers(json, s.frameOrder);
    json.add("timingWarmupFrames", s.timingWarmupFrames);
    json.add("timedReceiveFrames", s.timedReceiveFrames);
    addInterFrameMembers(json, "receive", s.receiveInterFrame);
    json.add("timedRenderFrames", s.timedRenderFrames);
    addInterFrameMembers(json, "render", s.renderInterFrame);
    addDurationMembers(json, "decode", s.decodeTime);
    addDurationMembers(json, "render", s.renderTime);
    addDurationMembers(json, "frameProcess", s.frameProcessTime);
    json.addFixed3("elapsedMs", s.elapsedMs);
    json.addFixed3("receiveActiveMs", s.receiveActiveMs);
    json.addFixed3("decodeActiveMs", s.decodeActiveMs);
    json.addFixed3("renderActiveMs", s.renderActiveMs);
    json.addFixed3("expectedFps", s.expectedFps);
    json.addFixed3("receiveFps", s.receiveFps);
    json.addFixed3("decodeFps", s.decodeFps);
    json.addFixed3("renderFps", s.renderFps);
    json.add("bufferedBytesAtEnd", s.bufferedBytesAtEnd);
    json.add("firstError", s.firstError);
    return json.object();
}

}  // namespace vexlor::xs
