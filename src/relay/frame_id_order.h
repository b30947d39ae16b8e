#pragma once

#include <cstdint>
#include <optional>

namespace vexlor::xs {

// Follows the frame ids of one stream in arrival order: a forward jump of more than one counts the
// ids it skipped as gap frames; an id at or below the previous one counts as out of order.
class FrameIdOrder {
public:
    struct Step {
        std::uint64_t gapFrames = 0;
        bool outOfOrder = false;
    };

    Step next(std::uint64_t frameId);

private:
    std::optional<std::uint64_t> previousFrameId_;
};

}  // namespace vexlor::xs
