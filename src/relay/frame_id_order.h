#pragma once

#include <cstdint>
#include <optional>

#include "shell/json_members.h"

namespace vexlor::xs {

// Where one stream's frames began and ended, and how often the scanner had to resync to find them.
struct FrameStreamCounts {
    std::uint64_t firstFrameId = 0;
    std::uint64_t lastFrameId = 0;
    std::uint64_t resyncEvents = 0;
    std::uint64_t droppedBytes = 0;

    void countResync(std::uint64_t skippedBytes);
};

// How the ids of one stream's frames followed each other.
struct FrameOrderCounts {
    std::uint64_t gapFrames = 0;
    std::uint64_t outOfOrderFrames = 0;
};

// Follows the frame ids of one stream in arrival order: keeps the first and last id; a forward jump of
// more than one counts the ids it skipped as gap frames; an id at or below the previous one counts as
// out of order.
class FrameIdOrder {
public:
    void next(std::uint64_t frameId, FrameStreamCounts& stream, FrameOrderCounts& order);

private:
    std::optional<std::uint64_t> previousFrameId_;
};

// "firstFrameId", "lastFrameId", "resyncEvents", "droppedBytes".
void addFrameStreamMembers(JsonMembers& json, const FrameStreamCounts& counts);

// "gapFrames", "outOfOrderFrames".
void addFrameOrderMembers(JsonMembers& json, const FrameOrderCounts& counts);

}  // namespace vexlor::xs
