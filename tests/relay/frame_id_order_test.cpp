/*
 * Checks that FrameIdOrder.next keeps the first and last frame id in FrameStreamCounts and counts
 * skipped ids and steps back in FrameOrderCounts. It also checks that resync counts sit beside the
 * ids without changing them.
 */
#include <gtest/gtest.h>

#include <vector>

#include "relay/frame_id_order.h"

namespace vexlor::xs {
namespace {

TEST(FrameIdOrder, KeepsFirstAndLastIdAndCountsSkippedIdsAndStepsBack) {
    const struct {
        std::vector<std::uint64_t> ids;
        std::uint64_t firstFrameId, lastFrameId;
        std::uint64_t gapFrames, outOfOrderFrames;
    } cases[] = {
        {{}, 0, 0, 0, 0},
        {{7}, 7, 7, 0, 0},
        {{1, 2, 3}, 1, 3, 0, 0},
        {{1, 4}, 1, 4, 2, 0},
        {{5, 5}, 5, 5, 0, 1},
        // After a step back the next id is measured from the lower one.
        {{10, 3, 5}, 10, 5, 1, 1},
        // Id 0 first is still the first id, not "none yet".
        {{0, 0, 1}, 0, 1, 0, 1},
        {{0, UINT64_MAX}, 0, UINT64_MAX, UINT64_MAX - 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.ids));
        FrameIdOrder order;
        FrameStreamCounts stream;
        FrameOrderCounts counts;
        for (const std::uint64_t id : c.ids) {
            // A gap is the number of ids skipped, so 1 then 4 skips 2 and 3. A repeated or lower
            // id counts as out of order. 0 then UINT64_MAX counts UINT64_MAX - 1 without overflow.
            order.next(id, stream, counts);
        }
        EXPECT_EQ(stream.firstFrameId, c.firstFrameId);
        EXPECT_EQ(stream.lastFrameId, c.lastFrameId);
        EXPECT_EQ(counts.gapFrames, c.gapFrames);
        EXPECT_EQ(counts.outOfOrderFrames, c.outOfOrderFrames);
    }
}

TEST(FrameIdOrder, ResyncsCountBesideTheIdsWithoutTouchingThem) {
    FrameIdOrder order;
    FrameStreamCounts stream;
    FrameOrderCounts counts;
    stream.countResync(10);
    order.next(4, stream, counts);
    // A resync of zero bytes still counts as an event: three events in all, with 10 + 0 + 3 = 13
    // dropped bytes.
    stream.countResync(0);
    stream.countResync(3);
    order.next(5, stream, counts);
    EXPECT_EQ(stream.resyncEvents, 3u);
    EXPECT_EQ(stream.droppedBytes, 13u);
    EXPECT_EQ(stream.firstFrameId, 4u);
    EXPECT_EQ(stream.lastFrameId, 5u);
    EXPECT_EQ(counts.gapFrames + counts.outOfOrderFrames, 0u);
}

}  // namespace
}  // namespace vexlor::xs
