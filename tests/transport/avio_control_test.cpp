#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "support/failure.h"
#include "transport/avio_control.h"

namespace vexlor::xs {
namespace {

constexpr const char* kDeadline = "Owned AVIO operation exceeded its deadline.";

using test::failureOf;

// The recorded deadline reason, read back through the exception it raises.
AvioDeadlineExceeded recordedDeadline(const AvioControl& control) {
    try {
        control.throwIfStopped();
    } catch (const AvioDeadlineExceeded& recorded) {
        return recorded;
    }
    ADD_FAILURE() << "no deadline recorded";
    return AvioDeadlineExceeded(false, 0, "none");
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

TEST(AvioControl, OperationBudgetBounds) {
    const struct {
        std::int64_t budgetMs;
        const char* failure;
    } cases[] = {
        {0, "AVIO operation budget is outside 1..10000 ms."},
        {10'001, "AVIO operation budget is outside 1..10000 ms."},
        {-1, "AVIO operation budget is outside 1..10000 ms."},
        {1, "no failure"},
        {10'000, "no failure"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.budgetMs);
        AvioControl control;
        EXPECT_EQ(failureOf([&] { control.beginOperation(testCase.budgetMs); }), testCase.failure);
    }
}

TEST(AvioControl, OwnerDeadlineBounds) {
    for (const std::int64_t deadline : {std::int64_t{0}, std::int64_t{-5}, AvioControl::kMaxDeadlineNs + 1}) {
        SCOPED_TRACE(deadline);
        AvioControl control;
        EXPECT_EQ(failureOf([&] { control.setOwnerDeadline(deadline); }),
                  "AVIO owner deadline exceeds its integer bound.");
        EXPECT_FALSE(control.poll());
    }
    AvioControl control;
    EXPECT_NO_THROW(control.setOwnerDeadline(AvioControl::kMaxDeadlineNs));
    EXPECT_FALSE(control.poll());
}

TEST(AvioControl, ExpiredOwnerDeadlineIsRecordedAndThenReadsAsTheDeadline) {
    AvioControl control;
    const std::int64_t past = steadyNowNs() - 1'000'000;
    try {
        control.setOwnerDeadline(past);
        FAIL() << "an expired owner deadline was accepted";
    } catch (const AvioDeadlineExceeded& expired) {
        EXPECT_STREQ(expired.what(), "Owned AVIO outer deadline is expired.");
        EXPECT_TRUE(expired.outer());
        EXPECT_EQ(expired.deadline(), static_cast<std::uint64_t>(past));
    }
    EXPECT_EQ(failureOf([&] { control.beginOperation(1'000); }), kDeadline);
    const AvioDeadlineExceeded recorded = recordedDeadline(control);
    EXPECT_TRUE(recorded.outer());
    EXPECT_EQ(recorded.deadline(), static_cast<std::uint64_t>(past));
    // A second expired deadline finds the first reason already recorded.
    EXPECT_EQ(failureOf([&] { control.setOwnerDeadline(past - 1); }), kDeadline);
    control.cancel();
    EXPECT_EQ(recordedDeadline(control).deadline(), static_cast<std::uint64_t>(past));
}

TEST(AvioControl, TheEarlierOfTwoPassedDeadlinesIsRecorded) {
    {
        AvioControl control;
        const std::int64_t owner = steadyNowNs() + 50'000'000;
        control.setOwnerDeadline(owner);
        control.beginOperation(2);
        sleepMs(80);
        EXPECT_TRUE(control.poll());
        const AvioDeadlineExceeded recorded = recordedDeadline(control);
        EXPECT_FALSE(recorded.outer());
        EXPECT_LT(recorded.deadline(), static_cast<std::uint64_t>(owner));
    }
    {
        AvioControl control;
        const std::int64_t owner = steadyNowNs() + 30'000'000;
        control.setOwnerDeadline(owner);
        control.beginOperation(60);
        sleepMs(100);
        EXPECT_EQ(failureOf([&] { control.endOperation(); }), kDeadline);
        const AvioDeadlineExceeded recorded = recordedDeadline(control);
        EXPECT_TRUE(recorded.outer());
        EXPECT_EQ(recorded.deadline(), static_cast<std::uint64_t>(owner));
    }
}

TEST(AvioControl, CancelIsFinalAndWinsOnlyWhenFirst) {
    AvioControl control;
    control.beginOperation(1);
    control.cancel();
    sleepMs(5);
    EXPECT_TRUE(control.poll());
    EXPECT_EQ(failureOf([&] { control.throwIfStopped(); }), "Owned AVIO operation was cancelled.");
    EXPECT_EQ(failureOf([&] { control.beginOperation(1'000); }), "Owned AVIO operation was cancelled.");
    EXPECT_EQ(failureOf([&] { control.setOwnerDeadline(steadyNowNs() + 1'000'000'000); }),
              "Owned AVIO operation was cancelled.");

    AvioControl timedOut;
    timedOut.beginOperation(1);
    sleepMs(5);
    EXPECT_EQ(failureOf([&] { timedOut.endOperation(); }), kDeadline);
    timedOut.cancel();
    EXPECT_FALSE(recordedDeadline(timedOut).outer());
}

}  // namespace
}  // namespace vexlor::xs
