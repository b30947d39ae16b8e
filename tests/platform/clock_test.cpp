/*
 * Checks the platform clock helpers with table-driven cases. It covers converting a raw counter
 * and frequency into 100-ns units, including its overflow and zero-frequency failures, and that
 * the source clock agrees with the steady clock. It also covers deadline arithmetic that either
 * refuses or saturates, and UTC formatting. The expected values in each table are traced by hand
 * from the helpers' rules, so changing a rule means retracing the rows.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>

#include "platform/clock.h"

namespace vexlor::xs {
namespace {

// When bound is true the conversion must throw, and expected100ns is ignored.
struct ConversionCase {
    std::uint64_t count;
    std::uint64_t frequency;
    std::uint64_t expected100ns;  // 0 with a failure expected when bound is true
    bool bound;
};

// The cases fit count / frequency * 10^7 plus remainder * 10^7 / frequency, floored. For example,
// 1,999,999,999 at 1 GHz gives 10^7 + 9,999,999 = 19,999,999. A count of 1,844,674,407,370 at 1 Hz
// gives 18,446,744,073,700,000,000, which still fits in 64 bits, but one count more does not.
TEST(SourceClock, ConvertsByQuotientAndRemainder) {
    const ConversionCase cases[] = {
        {0, 1'000'000'000, 0, false},
        {1'000'000'000, 1'000'000'000, 10'000'000, false},
        {1'999'999'999, 1'000'000'000, 19'999'999, false},
        {10'000'000'123, 10'000'000, 10'000'000'123, false},
        {1'844'674'407'370ull, 1, 18'446'744'073'700'000'000ull, false},
        {1'844'674'407'371ull, 1, 0, true},
        // A remainder above the bound needs a frequency above it.
        {1'844'674'407'371ull, 1'844'674'407'372ull, 0, true},
    };
    for (const auto& c : cases) {
        if (c.bound) {
            // The first message is for an unusable input and the second for a result beyond 64
            // bits, as the two try blocks below show.
            EXPECT_THROW(sourceClockFromCount100ns(c.count, c.frequency, "observe", "bound"), std::runtime_error);
        } else {
            EXPECT_EQ(sourceClockFromCount100ns(c.count, c.frequency, "observe", "bound"), c.expected100ns);
        }
    }
    try {
        sourceClockFromCount100ns(1'844'674'407'371ull, 1, "observe", "bound");
    } catch (const std::runtime_error& failure) {
        EXPECT_STREQ(failure.what(), "bound");
    }
    // A zero frequency is reported with the first message.
    try {
        sourceClockFromCount100ns(1, 0, "observe", "bound");
    } catch (const std::runtime_error& failure) {
        EXPECT_STREQ(failure.what(), "observe");
    }
}

// The source reading, taken between two steady readings and compared in 100-ns units, must fall
// between them. This holds only if both read the same clock at the same scale.
TEST(SourceClock, AgreesWithTheSteadyClock) {
    const std::int64_t before = steadyNowNs() / 100;
    const auto source = static_cast<std::int64_t>(sourceClock100ns("observe", "bound"));
    const std::int64_t after = steadyNowNs() / 100;
    EXPECT_LE(before, source);
    EXPECT_LE(source, after);
}

// kLimit is 10^10 ns. A deadline is now + ms * 10^6, returned only if both inputs are non-negative
// and the sum stays within the limit. Traced: kLimit - 999,999 + 1,000,000 = kLimit + 1, which
// gives nullopt.
TEST(SteadyClock, DeadlinesStayWithinTheirBound) {
    constexpr std::int64_t kLimit = 10'000'000'000;
    const struct {
        std::int64_t nowNs;
        std::int64_t durationMs;
        std::optional<std::int64_t> deadlineNs;
    } cases[] = {
        {0, 0, 0},
        {5, 1, 1'000'005},
        {kLimit - 1'000'000, 1, kLimit},
        {kLimit - 999'999, 1, std::nullopt},
        {0, 10'000, kLimit},
        {0, 10'001, std::nullopt},
        {-1, 1, std::nullopt},
        {0, -1, std::nullopt},
        // A duration whose ns would not fit 64 bits at all.
        {0, INT64_MAX / 1'000, std::nullopt},
        {INT64_MAX, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.nowNs << " + " << c.durationMs << " ms");
        EXPECT_EQ(checkedDeadlineNs(c.nowNs, c.durationMs, kLimit), c.deadlineNs);
    }
    // INT64_MAX / 10^6 is the largest whole number of milliseconds whose nanoseconds still fit.
    EXPECT_EQ(checkedDeadlineNs(0, INT64_MAX / 1'000'000, INT64_MAX), INT64_MAX / 1'000'000 * 1'000'000);
}

// The sum is truncated (1,000 + 2,500.75 gives 3,500). Any result past INT64_MAX, infinity or NaN
// gives INT64_MAX. The largest double below 2^63 is 2^63 - 1024, so adding a base of 1,024 reaches
// 2^63 and saturates.
TEST(SteadyClock, FarDeadlinesSaturate) {
    constexpr std::int64_t kLast = INT64_MAX;
    const struct {
        std::int64_t baseNs;
        double offsetNs;
        std::int64_t deadlineNs;
    } cases[] = {
        {1'000, 0.0, 1'000},
        {1'000, 2'500.75, 3'500},
        {kLast - 10, 10.0, kLast},
        {kLast - 10, 11.0, kLast},
        {0, 9'223'372'036'854'774'784.0, 9'223'372'036'854'774'784},  // the largest double below 2^63
        {1'024, 9'223'372'036'854'774'784.0, kLast},
        {0, 9'223'372'036'854'775'808.0, kLast},
        {0, 1e300, kLast},
        {0, std::numeric_limits<double>::infinity(), kLast},
        {0, std::numeric_limits<double>::quiet_NaN(), kLast},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.baseNs << " + " << c.offsetNs);
        EXPECT_EQ(saturatedDeadlineNs(c.baseNs, c.offsetNs), c.deadlineNs);
    }
}

TEST(UtcClock, FormatsWholeSeconds) {
    EXPECT_EQ(formatUtcSecond(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(formatUtcSecond(1'738'367'947), "2025-01-31T23:59:07Z");
    const std::int64_t ms = utcEpochMs();
    // The two calls can fall on either side of a second boundary, hence the tolerance of 1.
    EXPECT_NEAR(static_cast<double>(ms / 1000), static_cast<double>(utcEpochSeconds()), 1.0);
}

}  // namespace
}  // namespace vexlor::xs
