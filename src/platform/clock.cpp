/*
 * Reads the machine's monotonic and real-time clocks and converts between their units. It gives
 * steady nanoseconds for deadlines and sleeps, a 100-ns source clock built from a nanosecond
 * counter, and UTC milliseconds, seconds and text. SystemClock forwards the Clock interface to
 * these free functions, so code handed systemClock() sees the same time as code that calls them
 * directly.
 */
#include "platform/clock.h"
#include "platform/wake_event.h"

#include <ctime>
#include <limits>
#include <stdexcept>

namespace vexlor::xs {

namespace {

timespec readClock(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return now;
}

}  // namespace

std::int64_t steadyNowNs() {
    const timespec now = readClock(CLOCK_MONOTONIC);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void sleepUntilSteadyNs(std::int64_t deadlineNs) {
    constexpr std::int64_t kLongestSleepNs = 86'400'000'000'000;
    // Each pass re-reads the clock and sleeps at most one day. An early return from
    // clock_nanosleep, such as one caused by a signal, or a capped sleep just loops until the
    // deadline is really reached.
    while (true) {
        const std::int64_t now = steadyNowNs();
        if (now >= deadlineNs) {
            return;
        }
        // Absolute wake-ups do not drift with the time spent between the clock read and the sleep.
        const std::int64_t wakeNs = deadlineNs - now > kLongestSleepNs ? now + kLongestSleepNs : deadlineNs;
        timespec wake{};
        wake.tv_sec = static_cast<time_t>(wakeNs / 1'000'000'000);
        wake.tv_nsec = static_cast<long>(wakeNs % 1'000'000'000);
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr);
    }
}

std::int64_t saturatedDeadlineNs(std::int64_t baseNs, double offsetNs) {
    constexpr std::int64_t kLastNs = std::numeric_limits<std::int64_t>::max();
    // 2^63 is exact in a double; anything at or past it (or not a number) cannot be added at all.
    if (!(offsetNs < 9'223'372'036'854'775'808.0)) {
        return kLastNs;
    }
    // Truncates toward zero. A sum past the top of int64, for example base = max − 5 with offset
    // 10, returns the last value instead of overflowing.
    const auto offsetWholeNs = static_cast<std::int64_t>(offsetNs);
    return offsetWholeNs > 0 && baseNs > kLastNs - offsetWholeNs ? kLastNs : baseNs + offsetWholeNs;
}

std::uint64_t sourceClockFromCount100ns(std::uint64_t count, std::uint64_t frequency, const char* observeMessage,
                                        const char* boundMessage) {
    if (frequency == 0) {
        throw std::runtime_error(observeMessage);
    }
    const std::uint64_t quotient = count / frequency;
    const std::uint64_t remainder = count % frequency;
    if (quotient > kSourceClockConversionBound || remainder > kSourceClockConversionBound) {
        throw std::runtime_error(boundMessage);
    }
    // Splitting avoids multiplying the whole count by 10^7. A count of 2,500,000,000 at 10^9 Hz
    // gives quotient 2 and remainder 500,000,000, so 20,000,000 + 5,000,000 = 25,000,000.
    return quotient * 10'000'000 + remainder * 10'000'000 / frequency;
}

namespace {

std::optional<std::uint64_t> monotonicCount() {
    timespec now{};
    // Negative seconds cannot become an unsigned count, so they count as a failed observation,
    // just like a failed read.
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0 || now.tv_sec < 0) {
        return std::nullopt;
    }
    // Nanoseconds, matching the kSourceClockFrequency of 10^9.
    return static_cast<std::uint64_t>(now.tv_sec) * kSourceClockFrequency + static_cast<std::uint64_t>(now.tv_nsec);
}

class SystemClock final : public Clock {
public:
    std::int64_t steadyNs() const override { return steadyNowNs(); }
    void sleepUntilSteadyNs(std::int64_t deadlineNs) const override { vexlor::xs::sleepUntilSteadyNs(deadlineNs); }
    std::optional<std::uint64_t> sourceCount() const override { return monotonicCount(); }
    std::int64_t utcMs() const override { return utcEpochMs(); }
    int waitForAnyUntilSteadyNs(std::span<const WakeEvent* const> events, std::int64_t deadlineNs) const override {
        return vexlor::xs::waitForAnyUntilSteadyNs(events, deadlineNs);
    }
};

}  // namespace

const Clock& systemClock() {
    // A function-local static is built only once, even when several threads make the first call at
    // the same time.
    static const SystemClock clock;
    return clock;
}

std::uint64_t sourceClock100ns(const Clock& clock, const char* observeMessage, const char* boundMessage) {
    const std::optional<std::uint64_t> count = clock.sourceCount();
    if (!count) {
        throw std::runtime_error(observeMessage);
    }
    return sourceClockFromCount100ns(*count, kSourceClockFrequency, observeMessage, boundMessage);
}

std::uint64_t sourceClock100ns(const char* observeMessage, const char* boundMessage) {
    return sourceClock100ns(systemClock(), observeMessage, boundMessage);
}

std::int64_t utcEpochMs() {
    const timespec now = readClock(CLOCK_REALTIME);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

std::int64_t utcEpochSeconds() { return static_cast<std::int64_t>(readClock(CLOCK_REALTIME).tv_sec); }

std::string formatUtcSecond(std::int64_t epochSeconds) {
    const std::time_t seconds = static_cast<std::time_t>(epochSeconds);
    std::tm calendar{};
    gmtime_r(&seconds, &calendar);
    char text[32];
    // strftime returns 0 when the text does not fit in 32 bytes, and that case yields an empty
    // string.
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &calendar);
    return std::string(text, length);
}

}  // namespace vexlor::xs
