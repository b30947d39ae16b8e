#include "relay/publish_summary.h"

#include "shell/json_members.h"

namespace vexlor::xs {

std::string publishSummaryJson(const PublishSummary& summary) {
    JsonMembers json;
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
    addInterFrameMembers(json, "output", summary.outputInterFrame);
    json.add("bufferedBytesAtEnd", summary.bufferedBytesAtEnd);
    json.add("errors", summary.errors);
    addDurationMembers(json, "write", summary.writeTime, BudgetMember::Omitted);
    json.add("paceSleeps", summary.paceSleeps);
    json.add("paceSleepMs", summary.paceSleepMs);
    json.add("closeDelayMs", summary.closeDelayMs);
    json.addFixed3("elapsedMs", summary.elapsedMs);
    json.addFixed3("throughputMbps", summary.throughputMbps);
    json.add("firstError", summary.firstError);
    return json.object();
}

}  // namespace vexlor::xs
