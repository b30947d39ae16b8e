#pragma once

#include <cstdint>

namespace vexlor::xs {

// A flag one thread raises to end another thread's bounded wait at once: the stop wake-up of a
// capture thread. Once signalled it stays signalled. Safe from any thread.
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

    // For platform backends that wait on it together with their own descriptors (readable once
    // signalled).
    int descriptor() const { return descriptor_; }

private:
    int descriptor_ = -1;
};

}  // namespace vexlor::xs
