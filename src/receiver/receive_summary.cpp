#include "receiver/receive_summary.h"

#include <cstdio>

#include "platform/clock.h"
#include "receiver/receive_bootstrap.h"

namespace vexlor::xs {

namespace {

double windowMs(const ActivityWindow& window) {
    if (!window.firstNs) {
        return 0.0;
    }
    return static_cast<double>((window.lastNs - *window.firstNs) / 1000) / 1000.0;
}

double rate(std::uint64_t count, double ms) {
    if (count == 0 || ms <= 0.0) {
        return 0.0;
    }
    if (count == 1) {
        return 1000.0 / ms;
    }
    return static_cast<double>(count - 1) / (ms / 1000.0);
}

class JsonObject {
public:
    JsonObject() { text_ += '{'; }

    void add(const char* key, std::uint64_t value) { addKey(key) += std::to_string(value); }
    void add(const char* key, bool value) { addKey(key) += value ? "true" : "false"; }
    void add(const char* key, double value) {
        char digits[64];
        std::snprintf(digits, sizeof digits, "%.3f", value);
        addKey(key) += digits;
    }
    void add(const char* key, const std::string& value) {
        addKey(key) += '"';
        text_ += escapeJsonString(value);
        text_ += '"';
    }

    std::string finish() {
        text_ += '}';
        return std::move(text_);
    }

private:
    std::string& addKey(const char* key) {
        if (text_.size() > 1) {
            text_ += ',';
        }
        text_ += '"';
        text_ += key;
        text_ += "\":";
        return text_;
    }

    std::string text_;
};

}  // namespace

void ReceiveSummary::recordError(const std::string& message) {
    ++errors;
    if (firstError.empty()) {
        firstError = message;
    }
}

void completeReceiveSummary(ReceiveSummary& summary, const ReceiveActivity& activity,
                            const ReceiveBootstrap& bootstrap, std::uint64_t scannerBufferedBytes,
                            std::int64_t startTimeNs, std::int64_t endNs, EventSink& sink) {
    summary.elapsedMs = static_cast<double>((endNs - startTimeNs) / 1000) / 1000.0;
    summary.receiveActiveMs = windowMs(activity.timedReception);
    summary.decodeActiveMs = windowMs(activity.decode);
    summary.renderActiveMs = windowMs(activity.presentation);
    summary.receiveFps = rate(summary.timedReceiveFrames, summary.receiveActiveMs);
    summary.decodeFps = rate(summary.decodedFrames, summary.decodeActiveMs);
    summary.renderFps = rate(summary.renderedFrames, summary.renderActiveMs);

    summary.bufferedBytesAtEnd = scannerBufferedBytes;
    if (scannerBufferedBytes != 0) {
        summary.recordError("Input ended with an incomplete VXLF frame buffered.");
        writeEvent(sink, "\"event\":\"frame-error\",\"reason\":\"INCOMPLETE_PAYLOAD\",\"message\":\"Input ended with "
                         "buffered bytes\",\"bufferedBytes\":" +
                             std::to_string(scannerBufferedBytes));
    }
    if (bootstrap.expectedFrames && summary.framesReceived != *bootstrap.expectedFrames) {
        summary.recordError("Received frame count does not match expectedFrames.");
    }
    if (bootstrap.expectedDecodedFrames && summary.decodedFrames != *bootstrap.expectedDecodedFrames) {
        summary.recordError("Decoded frame count does not match expectedDecodedFrames.");
    }

    bool ok = summary.errors == 0 && summary.resyncEvents == 0 && summary.gapFrames == 0 &&
              summary.outOfOrderFrames == 0 && !summary.renderWindowClosed && summary.bufferedBytesAtEnd == 0;
    if (bootstrap.strictTiming) {
        ok = ok && summary.receiveInterFrameOver6x == 0 && summary.decodeOverBudget == 0 &&
             (!bootstrap.renderWindow || summary.renderInterFrameOver6x == 0);
    }
    if (bootstrap.expectedFrames) {
        ok = ok && summary.framesReceived == *bootstrap.expectedFrames;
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
    const std::string json = receiveSummaryJson(summary);
    writeEvent(sink, "\"event\":\"worker-summary\",\"summary\":" + json);
    const std::string line = json + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return summary.ok ? 0 : 65;
}

std::string receiveSummaryJson(const ReceiveSummary& s) {
    JsonObject json;
    json.add("ok", s.ok);
    json.add("framesReceived", s.framesReceived);
    json.add("firstFrameId", s.firstFrameId);
    json.add("lastFrameId", s.lastFrameId);
    json.add("resyncEvents", s.resyncEvents);
    json.add("droppedBytes", s.droppedBytes);
    json.add("errors", s.errors);
    json.add("decodedFrames", s.decodedFrames);
    json.add("decodeErrors", s.decodeErrors);
    json.add("decodedFrameCountMismatch", s.decodedFrameCountMismatch);
    json.add("decodedSizeMismatch", s.decodedSizeMismatch);
    json.add("decodedPixelFormatMismatch", s.decodedPixelFormatMismatch);
    json.add("renderedFrames", s.renderedFrames);
    json.add("renderErrors", s.renderErrors);
    json.add("renderWindowClosed", s.renderWindowClosed);
    json.add("playoutSleeps", s.playoutSleeps);
    json.add("playoutSleepMs", s.playoutSleepMs);
    json.add("gapFrames", s.gapFrames);
    json.add("outOfOrderFrames", s.outOfOrderFrames);
    json.add("timingWarmupFrames", s.timingWarmupFrames);
    json.add("timedReceiveFrames", s.timedReceiveFrames);
    json.add("maxReceiveInterFrameUs", s.maxReceiveInterFrameUs);
    json.add("receiveInterFrameOver2x", s.receiveInterFrameOver2x);
    json.add("receiveInterFrameOver3x", s.receiveInterFrameOver3x);
    json.add("receiveInterFrameOver6x", s.receiveInterFrameOver6x);
    json.add("timedRenderFrames", s.timedRenderFrames);
    json.add("maxRenderInterFrameUs", s.maxRenderInterFrameUs);
    json.add("renderInterFrameOver2x", s.renderInterFrameOver2x);
    json.add("renderInterFrameOver3x", s.renderInterFrameOver3x);
    json.add("renderInterFrameOver6x", s.renderInterFrameOver6x);
    json.add("decodeTotalUs", s.decodeTotalUs);
    json.add("decodeMaxUs", s.decodeMaxUs);
    json.add("decodeOverBudget", s.decodeOverBudget);
    json.add("renderTotalUs", s.renderTotalUs);
    json.add("renderMaxUs", s.renderMaxUs);
    json.add("renderOverBudget", s.renderOverBudget);
    json.add("frameProcessTotalUs", s.frameProcessTotalUs);
    json.add("frameProcessMaxUs", s.frameProcessMaxUs);
    json.add("frameProcessOverBudget", s.frameProcessOverBudget);
    json.add("elapsedMs", s.elapsedMs);
    json.add("receiveActiveMs", s.receiveActiveMs);
    json.add("decodeActiveMs", s.decodeActiveMs);
    json.add("renderActiveMs", s.renderActiveMs);
    json.add("expectedFps", s.expectedFps);
    json.add("receiveFps", s.receiveFps);
    json.add("decodeFps", s.decodeFps);
    json.add("renderFps", s.renderFps);
    json.add("bufferedBytesAtEnd", s.bufferedBytesAtEnd);
    json.add("firstError", s.firstError);
    return json.finish();
}

}  // namespace vexlor::xs
