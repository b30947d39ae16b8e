#include "relay/frame_id_order.h"

namespace vexlor::xs {

FrameIdOrder::Step FrameIdOrder::next(std::uint64_t frameId) {
    Step step;
    if (previousFrameId_) {
        if (frameId <= *previousFrameId_) {
            step.outOfOrder = true;
        } else {
            step.gapFrames = frameId - *previousFrameId_ - 1;
        }
    }
    previousFrameId_ = frameId;
    return step;
}

}  // namespace vexlor::xs
