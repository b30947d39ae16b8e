/*
 * Tests AvioControl, which limits an AVIO operation by a per-operation budget in milliseconds and
 * an optional owner deadline, both read from a Clock. It keeps the first stop reason, a deadline
 * or a cancel, for good. Most cases drive a ManualClock, so exact nanosecond instants and ties can
 * be checked; the last test uses the system clock. The recorded reason is read back by catching
 * what throwIfStopped throws, and failures are compared by their exception text through failureOf.
 */
#include "transport/avio_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/clock.h"
#include "platform/sim/manual_clock.h"
#include "support/failure.h"
#include "support/wait.h"

namespace vexlor::xs {
namespace {

// The texts of the two recorded stop reasons as later calls report them.
constexpr const char* kDeadline = "Owned AVIO operation exceeded its deadline.";
constexpr const char* kCancelled = "Owned AVIO operation was cancelled.";
// Nanoseconds per millisecond.
constexpr std::int64_t kMs = 1'000'000;

using test::failureOf;

// The recorded deadline reason, read back through the exception it raises.
AvioDeadlineExceeded recordedDeadline(const AvioControl& control) {
    try {
        control.throwIfStopped();
    } catch (const AvioDeadlineExceeded& recorded) {
        return recorded;
    }
    ADD_FAILURE() << "no deadline recorded";
    // Returns a placeholder after recording the failure, so the caller's checks can still run.
    return AvioDeadlineExceeded(false, 0, "none");
}

// The budget is accepted only in 1..10000 ms, both ends inclusive.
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
        ManualClock clock;
        AvioControl control(clock);
        EXPECT_EQ(failureOf([&] { control.beginOperation(testCase.budgetMs); }), testCase.failure);
    }
}

// The budget's deadline, now plus budget, may reach kMaxDeadlineNs but not pass it. With a 1,000
// ms budget, a clock at kMaxDeadlineNs − 1,000 ms gives a deadline of exactly the bound, which is
// accepted. One nanosecond later it is refused, and so is a negative clock reading.
TEST(AvioControl, TheBudgetsDeadlineMustFitTheClocksBound) {
    const struct {
        std::int64_t nowNs;
        const char* failure;
    } cases[] = {
        {0, "no failure"},
        {AvioControl::kMaxDeadlineNs - 1'000 * kMs, "no failure"},
        {AvioControl::kMaxDeadlineNs - 1'000 * kMs + 1, "AVIO clock exceeds its integer bound."},
        {-1, "AVIO clock exceeds its integer bound."},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.nowNs);
        ManualClock clock(testCase.nowNs);
        AvioControl control(clock);
        EXPECT_EQ(failureOf([&] { control.beginOperation(1'000); }), testCase.failure);
    }
}

TEST(AvioControl, OwnerDeadlineBounds) {
    // Zero, a negative value and anything past kMaxDeadlineNs are refused with the same text. A
    // refusal records no stop, so poll stays false.
    for (const std::int64_t deadline : {std::int64_t{0}, std::int64_t{-5}, AvioControl::kMaxDeadlineNs + 1}) {
        SCOPED_TRACE(deadline);
        ManualClock clock;
        AvioControl control(clock);
        EXPECT_EQ(failureOf([&] { control.setOwnerDeadline(deadline); }),
                  "AVIO owner deadline exceeds its integer bound.");
        EXPECT_FALSE(control.poll());
    }
    ManualClock clock;
    AvioControl control(clock);
    // The bound itself is inclusive.
    EXPECT_NO_THROW(control.setOwnerDeadline(AvioControl::kMaxDeadlineNs));
    EXPECT_FALSE(control.poll());
}

TEST(AvioControl, AnOwnerDeadlineNotAheadOfTheClockIsExpired) {
    const struct {
        std::int64_t deadlineAfterNs;
        bool expired;
    } cases[] = {{1, false}, {0, true}, {-kMs, true}};
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.deadlineAfterNs);
        ManualClock clock;
        AvioControl control(clock);
        const std::int64_t deadline = clock.steadyNs() + testCase.deadlineAfterNs;
        if (!testCase.expired) {
            EXPECT_NO_THROW(control.setOwnerDeadline(deadline));
            EXPECT_FALSE(control.poll());
            continue;
        }
        try {
            control.setOwnerDeadline(deadline);
            ADD_FAILURE() << "an expired owner deadline was accepted";
        } catch (const AvioDeadlineExceeded& expired) {
            // At the moment of setting, the throw uses its own outer-deadline text and carries the
            // deadline value. Later calls report the recorded reason with the plain deadline text
            // instead.
            EXPECT_STREQ(expired.what(), "Owned AVIO outer deadline is expired.");
            EXPECT_TRUE(expired.outer());
            EXPECT_EQ(expired.deadline(), static_cast<std::uint64_t>(deadline));
        }
        // Recorded: later calls read it back as the plain deadline failure.
        EXPECT_EQ(failureOf([&] { control.beginOperation(1'000); }), kDeadline);
        const AvioDeadlineExceeded recorded = recordedDeadline(control);
        EXPECT_TRUE(recorded.outer());
        EXPECT_EQ(recorded.deadline(), static_cast<std::uint64_t>(deadline));
        // A second expired deadline finds the first reason already recorded, and so does a cancel.
        EXPECT_EQ(failureOf([&] { control.setOwnerDeadline(deadline - 1); }), kDeadline);
        control.cancel();
        // The cancel leaves the recorded deadline in place.
        EXPECT_EQ(recordedDeadline(control).deadline(), static_cast<std::uint64_t>(deadline));
    }
}

// The earlier of budget and owner deadline fires, and on a tie the owner's wins. Reaching a
// deadline exactly fires; one nanosecond before does not. The recorded deadline is the one that
// fired, not the time of the poll. For example, with the owner at 30 ms, a 60 ms budget and the
// clock advanced 100 ms, the recorded deadline is start + 30 ms with outer set.
TEST(AvioControl, TheEarlierOfTheBudgetAndTheOwnerDeadlineFires) {
    const struct {
        const char* label;
        std::int64_t ownerAfterNs;  // 0: no owner deadline
        std::int64_t budgetMs;
        std::int64_t elapsedNs;
        bool fires;
        bool outer;
        std::int64_t firedAfterNs;
    } cases[] = {
        {"the budget ends first", 50 * kMs, 2, 80 * kMs, true, false, 2 * kMs},
        {"the owner deadline comes first", 30 * kMs, 60, 100 * kMs, true, true, 30 * kMs},
        {"both at the same instant: the owner's", 5 * kMs, 5, 5 * kMs, true, true, 5 * kMs},
        {"both long passed at the same instant: the owner's", 5 * kMs, 5, 1'000 * kMs, true, true, 5 * kMs},
        {"the budget reached exactly", 50 * kMs, 5, 5 * kMs, true, false, 5 * kMs},
        {"one ns before the budget", 50 * kMs, 5, 5 * kMs - 1, false, false, 0},
        {"the owner deadline reached exactly", 5 * kMs, 10, 5 * kMs, true, true, 5 * kMs},
        {"one ns before the owner deadline", 5 * kMs, 10, 5 * kMs - 1, false, false, 0},
        {"a budget without an owner deadline", 0, 1, 1 * kMs, true, false, 1 * kMs},
        {"one ns before a budget without an owner deadline", 0, 1, 1 * kMs - 1, false, false, 0},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.label);
        ManualClock clock;
        AvioControl control(clock);
        const std::int64_t startNs = clock.steadyNs();
        if (testCase.ownerAfterNs != 0) {
            control.setOwnerDeadline(startNs + testCase.ownerAfterNs);
        }
        control.beginOperation(testCase.budgetMs);
        clock.advanceNs(testCase.elapsedNs);
        EXPECT_EQ(control.poll(), testCase.fires);
        // endOperation raises the recorded deadline when one fired, and otherwise ends cleanly.
        EXPECT_EQ(failureOf([&] { control.endOperation(); }), testCase.fires ? kDeadline : "no failure");
        if (testCase.fires) {
            const AvioDeadlineExceeded recorded = recordedDeadline(control);
            EXPECT_EQ(recorded.outer(), testCase.outer);
            EXPECT_EQ(recorded.deadline(), static_cast<std::uint64_t>(startNs + testCase.firedAfterNs));
        }
    }
}

// The cancel comes before the 1 ms budget runs out, so cancel is the recorded reason even after 5
// ms pass. Every later call then fails as cancelled, including a new budget and a far-off owner
// deadline.
TEST(AvioControl, CancelIsFinalAndWinsOnlyWhenFirst) {
    ManualClock clock;
    AvioControl control(clock);
    control.beginOperation(1);
    control.cancel();
    clock.advanceNs(5 * kMs);
    EXPECT_TRUE(control.poll());
    EXPECT_EQ(failureOf([&] { control.throwIfStopped(); }), kCancelled);
    EXPECT_EQ(failureOf([&] { control.beginOperation(1'000); }), kCancelled);
    EXPECT_EQ(failureOf([&] { control.setOwnerDeadline(clock.steadyNs() + 1'000 * kMs); }), kCancelled);

    // The reverse order: endOperation first records the budget's deadline, and a later cancel does
    // not replace it.
    AvioControl timedOut(clock);
    timedOut.beginOperation(1);
    clock.advanceNs(5 * kMs);
    EXPECT_EQ(failureOf([&] { timedOut.endOperation(); }), kDeadline);
    timedOut.cancel();
    EXPECT_FALSE(recordedDeadline(timedOut).outer());
}

// The real clock: a budget runs out by itself, at the time it was given.
TEST(AvioControl, ABudgetRunsOutOnTheSystemClock) {
    // Constructed with no clock, the control uses the system clock.
    AvioControl control;
    const std::int64_t beforeNs = steadyNowNs();
    control.beginOperation(1);
    // The budget's start is read inside beginOperation, between these two readings. The recorded
    // deadline must therefore fall within 1 ms after each of them.
    const std::int64_t afterNs = steadyNowNs();
    ASSERT_TRUE(test::waitUntil([&] { return control.poll(); }, std::chrono::seconds(10)));
    EXPECT_GE(steadyNowNs(), beforeNs + kMs);
    EXPECT_EQ(failureOf([&] { control.endOperation(); }), kDeadline);
    const AvioDeadlineExceeded recorded = recordedDeadline(control);
    EXPECT_FALSE(recorded.outer());
    EXPECT_GE(recorded.deadline(), static_cast<std::uint64_t>(beforeNs + kMs));
    EXPECT_LE(recorded.deadline(), static_cast<std::uint64_t>(afterNs + kMs));
}

}  // namespace
}  // namespace vexlor::xs
