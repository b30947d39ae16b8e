#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

// The one home for time: every clock reading and unit conversion of the worker goes through here.
namespace vexlor::xs {

// Monotonic nanoseconds; every deadline and bounded wait is measured on it.
std::int64_t steadyNowNs();

// Returns once the steady clock has reached deadlineNs (at once when it already has).
void sleepUntilSteadyNs(std::int64_t deadlineNs);

inline constexpr std::int64_t kNsPerMs = 1'000'000;

// nowNs + durationMs as a steady deadline, or empty when nowNs is negative, durationMs is negative or the
// deadline would pass limitNs: the caller names the failure, since each bound has its own sentence.
constexpr std::optional<std::int64_t> checkedDeadlineNs(std::int64_t nowNs, std::int64_t durationMs,
                                                        std::int64_t limitNs) {
    if (nowNs < 0 || durationMs < 0 || durationMs > limitNs / kNsPerMs) {
        return std::nullopt;
    }
    const std::int64_t durationNs = durationMs * kNsPerMs;
    if (nowNs > limitNs - durationNs) {
        return std::nullopt;
    }
    return nowNs + durationNs;
}

// baseNs + offsetNs (offsetNs >= 0), or the last clock value when the sum lies beyond it: a deadline that
// far away is never reached, and every sleep toward it is bounded anyway.
std::int64_t saturatedDeadlineNs(std::int64_t baseNs, double offsetNs);

// The performance-counter frequency the source clock converts from (CLOCK_MONOTONIC counts ns).
inline constexpr std::uint64_t kSourceClockFrequency = 1'000'000'000;

// Largest quotient or remainder that can still be multiplied by 10,000,000 in 64 bits.
inline constexpr std::uint64_t kSourceClockConversionBound = 1'844'674'407'370;

// Converts a counter reading to 100-ns units by quotient and remainder; fails with boundMessage when
// either part exceeds the conversion bound, and with observeMessage for a frequency of zero.
std::uint64_t sourceClockFromCount100ns(std::uint64_t count, std::uint64_t frequency, const char* observeMessage,
                                        const char* boundMessage);

// The source clock in 100-ns units; each caller names its own two failure sentences.
std::uint64_t sourceClock100ns(const char* observeMessage, const char* boundMessage);

// Milliseconds since 1970-01-01 UTC (authority expiry).
std::int64_t utcEpochMs();

// Whole seconds since 1970-01-01 UTC, truncated (event-line timestamps).
std::int64_t utcEpochSeconds();

// "%Y-%m-%dT%H:%M:%SZ" of the given UTC second.
std::string formatUtcSecond(std::int64_t epochSeconds);

class WakeEvent;

// The clocks a component reads, handed in so that tests can drive time by hand (platform/sim's
// ManualClock) instead of depending on how fast the machine is. Safe to read from any thread.
class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic nanoseconds.
    virtual std::int64_t steadyNs() const = 0;
    // Returns once steadyNs() has reached deadlineNs.
    virtual void sleepUntilSteadyNs(std::int64_t deadlineNs) const = 0;
    // The source clock's counter at kSourceClockFrequency; empty when it cannot be observed.
    virtual std::optional<std::uint64_t> sourceCount() const = 0;
    // Milliseconds since 1970-01-01 UTC.
    virtual std::int64_t utcMs() const = 0;
    // Waits until one of `events` is signalled (its index, in the order given) or steadyNs() reaches
    // deadlineNs (kWaitTimedOut); kWaitFailed when the platform wait fails. Signals are not consumed.
    virtual int waitForAnyUntilSteadyNs(std::span<const WakeEvent* const> events, std::int64_t deadlineNs) const = 0;
};

// The machine's own clocks.
const Clock& systemClock();

// The source clock of `clock` in 100-ns units, with the caller's two failure sentences.
std::uint64_t sourceClock100ns(const Clock& clock, const char* observeMessage, const char* boundMessage);

}  // namespace vexlor::xs
