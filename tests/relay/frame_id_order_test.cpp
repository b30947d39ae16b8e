#include <gtest/gtest.h>

#include <vector>

#include "relay/frame_id_order.h"

namespace vexlor::xs {
namespace {

TEST(FrameIdOrder, CountsSkippedIdsAndStepsBack) {
    const struct {
        std::vector<std::uint64_t> ids;
        std::uint64_t gapFrames;
        std::uint64_t outOfOrder;
    } cases[] = {
        {{7}, 0, 0},
        {{1, 2, 3}, 0, 0},
        {{1, 4}, 2, 0},
        {{5, 5}, 0, 1},
        // After a step back the next id is measured from the lower one.
        {{10, 3, 5}, 1, 1},
        {{0, UINT64_MAX}, UINT64_MAX - 1, 0},
    };
    for (const auto& c : cases) {
        FrameIdOrder order;
        std::uint64_t gapFrames = 0;
        std::uint64_t outOfOrder = 0;
        for (const std::uint64_t id : c.ids) {
            const FrameIdOrder::Step step = order.next(id);
            gapFrames += step.gapFrames;
            outOfOrder += step.outOfOrder ? 1 : 0;
        }
        EXPECT_EQ(gapFrames, c.gapFrames) << ::testing::PrintToString(c.ids);
        EXPECT_EQ(outOfOrder, c.outOfOrder) << ::testing::PrintToString(c.ids);
    }
}

}  // namespace
}  // namespace vexlor::xs
