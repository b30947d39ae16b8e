/*
 * Serialises a PublishSummary into one JSON object through JsonMembers; the members appear in the
 * order of the add calls. The stats helpers expand each struct into keys built from their stem,
 * for example maxOutputInterFrameUs, writeTotalUs, writeMaxUs, paceSleeps and paceSleepMs.
 * addFrameStreamMembers and addFrameOrderMembers insert the frame stream and frame order counts at
 * their own place among the plain counters, so moving a call moves those keys in the output.
 */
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
    addFrameStreamMembers(json, summary.frameStream);
    json.add("frameErrors", summary.frameErrors);
    addFrameOrderMembers(json, summary.frameOrder);
    json.add("timingWarmupFrames", summary.timingWarmupFrames);
    json.add("timedFrames", summary.timedFrames);
    addInterFrameMembers(json, "output", summary.outputInterFrame);
    json.add("bufferedBytesAtEnd", summary.bufferedBytesAtEnd);
    json.add("errors", summary.errors);
    addDurationMembers(json, "write", summary.writeTime, BudgetMember::Omitted);
    addSleepMembers(json, "pace", summary.paceSleep);
    json.add("closeDelayMs", summary.closeDelayMs);
    json.addFixed3("elapsedMs", summary.elapsedMs);
    json.addFixed3("throughputMbps", summary.throughputMbps);
    json.add("firstError", summary.firstError);
    return json.object();
}

}  // namespace vexlor::xs
