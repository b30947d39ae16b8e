#pragma once

#include <atomic>
#include <cstdint>
#include <stdexcept>

#include "platform/clock.h"

namespace vexlor::xs {

class AvioCancelled : public std::runtime_error {
public:
    AvioCancelled();
};

class AvioDeadlineExceeded : public std::runtime_error {
public:
    // outer: the owner deadline, not an operation budget, was passed.
    AvioDeadlineExceeded(bool outer, std::uint64_t deadline, const char* message);

    bool outer() const { return outer_; }
    std::uint64_t deadline() const { return deadline_; }

private:
    bool outer_;
    std::uint64_t deadline_;
};

// Deadlines and cancellation shared by the AVIO streams of one command and the threads that stop them.
// The state word records one stop reason, once, by compare-and-exchange: 0 running, 1 cancelled,
// deadline * 4 + 2 owner deadline passed, deadline * 4 + 3 operation budget passed.
class AvioControl {
public:
    static constexpr std::int64_t kMaxDeadlineNs = (std::int64_t{1} << 62) - 1;

    // Deadlines are read on `clock`, which must outlive the control.
    explicit AvioControl(const Clock& clock = systemClock()) : clock_(&clock) {}

    void beginOperation(std::int64_t budgetMs);
    void endOperation();
    void throwIfStopped() const;
    // The interrupt test FFmpeg calls while a call blocks; records an expired deadline.
    bool poll();
    void setOwnerDeadline(std::int64_t deadlineNs);
    void cancel();

private:
    bool tryRecord(std::int64_t reason);

    const Clock* clock_;

    std::atomic<std::int64_t> state_{0};
    // Written by the owning thread; relaxed atomics because FFmpeg may poll from another one.
    std::atomic<std::int64_t> operationDeadlineNs_{0};
    std::atomic<std::int64_t> ownerDeadlineNs_{0};
};

}  // namespace vexlor::xs
