#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>

#include "platform/clock.h"
#include "platform/wake_event.h"

namespace vexlor::xs {

// A clock that moves only when told: tests state the exact instant of every reading. Sleeping moves it
// straight to the deadline, so paced code runs without waiting. The source counter is the steady
// reading, as on Linux; UTC advances with it from its start value.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::int64_t startNs = 1'000'000'000'000, std::int64_t startUtcMs = 1'767'225'600'000)
        : startNs_(startNs), nowNs_(startNs), startUtcMs_(startUtcMs) {}

    std::int64_t steadyNs() const override { return nowNs_.load(); }
    void sleepUntilSteadyNs(std::int64_t deadlineNs) const override {
        std::int64_t now = nowNs_.load();
        while (now < deadlineNs && !nowNs_.compare_exchange_weak(now, deadlineNs)) {
        }
        if (now < deadlineNs) {
            sleptNs_ += deadlineNs - now;
        }
    }
    std::optional<std::uint64_t> sourceCount() const override {
        if (!sourceReadable_.load()) {
            return std::nullopt;
        }
        const std::int64_t now = nowNs_.load();
        if (now < 0) {
            return std::nullopt;
        }
        return static_cast<std::uint64_t>(now);
    }
    std::int64_t utcMs() const override { return startUtcMs_ + (nowNs_.load() - startNs_) / 1'000'000; }
    // An event already signalled ends the wait at once; otherwise the clock moves to the deadline, as
    // if nothing happened in between. A brief real pause keeps a polling loop from spinning a core.
    int waitForAnyUntilSteadyNs(std::span<const WakeEvent* const> events, std::int64_t deadlineNs) const override {
        for (std::size_t index = 0; index < events.size(); ++index) {
            if (events[index]->isSignalled()) {
                return static_cast<int>(index);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        sleepUntilSteadyNs(deadlineNs);
        return kWaitTimedOut;
    }

    void advanceNs(std::int64_t durationNs) { nowNs_ += durationNs; }
    void setNs(std::int64_t nowNs) { nowNs_ = nowNs; }
    // Total time the clock was moved by sleeps.
    std::int64_t sleptNs() const { return sleptNs_.load(); }
    // A source counter that cannot be read, as a failing platform call would report.
    void setSourceReadable(bool readable) { sourceReadable_ = readable; }

private:
    std::int64_t startNs_;
    mutable std::atomic<std::int64_t> nowNs_;
    mutable std::atomic<std::int64_t> sleptNs_{0};
    std::atomic<bool> sourceReadable_{true};
    std::int64_t startUtcMs_;
};

}  // namespace vexlor::xs
