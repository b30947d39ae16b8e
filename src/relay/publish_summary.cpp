#include "relay/publish_summary.h"

#include <cstdio>

#include "shell/event_sink.h"

namespace vexlor::xs {

namespace {

class JsonObjectWriter {
public:
    void add(const char* key, bool value) { addRaw(key, value ? "true" : "false"); }
    void add(const char* key, std::uint64_t value) { addRaw(key, std::to_string(value)); }
    void add(const char* key, double value) {
        char text[64];
        std::snprintf(text, sizeof text, "%.3f", value);
        addRaw(key, text);
    }
    void add(const char* key, const std::string& value) {
        std::string json = "\"";
        json += escapeJsonString(value);
        json += '"';
        addRaw(key, json);
    }

    std::string finish() { return text_ + "}"; }

private:
    void addRaw(const char* key, const std::string& value) {
        text_ += text_.size() == 1 ? "\"" : ",\"";
        text_ += key;
        text_ += "\":";
        text_ += value;
    }

    std::string text_ = "{";
};

}  // namespace

std::string publishSummaryJson(const PublishSummary& summary) {
    JsonObjectWriter json;
    json.add("ok", summary.ok);
    json.add("framePacing", summary.framePacing);
    json.add("flushEveryFrame", summary.flushEveryFrame);
    json.add("bytesRead", summary.bytesRead);
    json.add("bytesWritten", summary.bytesWritten);
    json.add("chunks", summary.chunks);
    json.add("framesForwarded", summary.framesForwarded);
    json.add("firstFrameId", summary.firstFrameId);
    json.add("lastFrameId", summary.lastFrameId);
    json.add("resyncEvents", summary.resyncEvents);
    json.add("droppedBytes", summary.droppedBytes);
    json.add("frameErrors", summary.frameErrors);
    json.add("gapFrames", summary.gapFrames);
    json.add("outOfOrderFrames", summary.outOfOrderFrames);
    json.add("timingWarmupFrames", summary.timingWarmupFrames);
    json.add("timedFrames", summary.timedFrames);
    json.add("maxOutputInterFrameUs", summary.maxOutputInterFrameUs);
    json.add("outputInterFrameOver2x", summary.outputInterFrameOver2x);
    json.add("outputInterFrameOver3x", summary.outputInterFrameOver3x);
    json.add("outputInterFrameOver6x", summary.outputInterFrameOver6x);
    json.add("bufferedBytesAtEnd", summary.bufferedBytesAtEnd);
    json.add("errors", summary.errors);
    json.add("writeTotalUs", summary.writeTotalUs);
    json.add("writeMaxUs", summary.writeMaxUs);
    json.add("paceSleeps", summary.paceSleeps);
    json.add("paceSleepMs", summary.paceSleepMs);
    json.add("closeDelayMs", summary.closeDelayMs);
    json.add("elapsedMs", summary.elapsedMs);
    json.add("throughputMbps", summary.throughputMbps);
    json.add("firstError", summary.firstError);
    return json.finish();
}

}  // namespace vexlor::xs
