/*
 * Keeps frame-id bookkeeping for one stream. countResync tallies scanner resyncs and their dropped
 * bytes. FrameIdOrder::next updates the first and last ids and the gap or out-of-order counts for
 * each arriving id. Two helpers write both count groups as JSON members.
 */
#include "relay/frame_id_order.h"

namespace vexlor::xs {

void FrameStreamCounts::countResync(std::uint64_t skippedBytes) {
    ++resyncEvents;
    droppedBytes += skippedBytes;
}

void FrameIdOrder::next(std::uint64_t frameId, FrameStreamCounts& stream, FrameOrderCounts& order) {
    // Only the first id seen sets firstFrameId; no gap is counted for it.
    if (!previousFrameId_) {
        stream.firstFrameId = frameId;
    } else if (frameId <= *previousFrameId_) {
        ++order.outOfOrderFrames;
    } else {
        // Ids 5 then 9 add 3 gap frames (6, 7 and 8).
        order.gapFrames += frameId - *previousFrameId_ - 1;
    }
    stream.lastFrameId = frameId;
    previousFrameId_ = frameId;
}

void addFrameStreamMembers(JsonMembers& json, const FrameStreamCounts& counts) {
    json.add("firstFrameId", counts.firstFrameId);
    json.add("lastFrameId", counts.lastFrameId);
    json.add("resyncEvents", counts.resyncEvents);
    json.add("droppedBytes", counts.droppedBytes);
}

void addFrameOrderMembers(JsonMembers& json, const FrameOrderCounts& counts) {
    json.add("gapFrames", counts.gapFrames);
    json.add("outOfOrderFrames", counts.outOfOrderFrames);
}

}  // namespace vexlor::xs
