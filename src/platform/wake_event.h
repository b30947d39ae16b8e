#pragma once

#include <cstdint>
#include <span>

namespace vexlor::xs {

// A flag one thread raises to end another thread's bounded wait at once: the stop wake-up of a
// capture thread, or a stream's "something to do". Once signalled it stays signalled until consumed.
// Safe from any thread.
class WakeEvent {
public:
    // Fails with failureMessage when the platform cannot allocate one.
    explicit WakeEvent(const char* failureMessage);
    ~WakeEvent();
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;

    // False when the platform refused the signal.
    bool signal() const;
    bool isSignalled() const;
    // Waits at most timeoutNs (rounded up to whole milliseconds) for the signal; true once signalled.
    bool waitNs(std::int64_t timeoutNs) const;
    // Clears the signal, as an auto-reset event does for the wait that sees it; true when it was set.
    bool consume() const;

    // For platform backends that wait on it together with their own descriptors (readable once
    // signalled).
    int descriptor() const { return descriptor_; }

private:
    int descriptor_ = -1;
};

// What a wait for several events ended with: the index of the first signalled event (in the order
// given), or one of these.
inline constexpr int kWaitTimedOut = -1;
inline constexpr int kWaitFailed = -2;

// Waits on the machine's monotonic clock until one of `events` is signalled or the steady clock reaches
// deadlineNs, at nanosecond resolution; signals are not consumed. Clock::waitForAnyUntilSteadyNs is the
// form components use.
int waitForAnyUntilSteadyNs(std::span<const WakeEvent* const> events, std::int64_t deadlineNs);

}  // namespace vexlor::xs
