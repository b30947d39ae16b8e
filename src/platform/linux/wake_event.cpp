/*
 * Wraps a nonblocking eventfd as a flag that one thread raises with signal and others watch.
 * Waiting only polls for readability, so the flag stays raised until consume reads the counter
 * back to zero. waitForAnyUntilSteadyNs waits on several such flags until a steady-clock deadline.
 */
#include "platform/wake_event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>
#include <vector>

#include "platform/clock.h"

#include "platform/failure.h"

namespace vexlor::xs {

// Failing to create the eventfd goes to fail with the caller's message.
WakeEvent::WakeEvent(const char* failureMessage) : descriptor_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (descriptor_ < 0) {
        fail(failureMessage);
    }
}

WakeEvent::~WakeEvent() { ::close(descriptor_); }

bool WakeEvent::signal() const {
    // The counter is never read down, so a full counter (EAGAIN) is already signalled.
    const std::uint64_t one = 1;
    return ::write(descriptor_, &one, sizeof one) == static_cast<ssize_t>(sizeof one) || errno == EAGAIN;
}

bool WakeEvent::isSignalled() const { return waitNs(0); }

bool WakeEvent::waitNs(std::int64_t timeoutNs) const {
    // Rounds up so that a short wait never becomes a nonblocking check: 1 ns becomes 1 ms, 0
    // returns at once, and a negative timeout clamps to 0.
    const std::int64_t timeoutMs =
        std::clamp<std::int64_t>((timeoutNs + 999'999) / 1'000'000, 0, std::numeric_limits<int>::max());
    pollfd watched{descriptor_, POLLIN, 0};
    return ::poll(&watched, 1, static_cast<int>(timeoutMs)) > 0 && (watched.revents & POLLIN) != 0;
}

bool WakeEvent::consume() const {
    std::uint64_t count = 0;
    // A read on a zero counter fails with EAGAIN because the descriptor is nonblocking, so consume
    // returns false.
    return ::read(descriptor_, &count, sizeof count) == static_cast<ssize_t>(sizeof count) && count > 0;
}

// Returns the index of the first readable event in span order, kWaitTimedOut once the deadline has
// passed, or kWaitFailed on a poll error or a bad descriptor.
int waitForAnyUntilSteadyNs(std::span<const WakeEvent* const> events, std::int64_t deadlineNs) {
    std::vector<pollfd> watched;
    watched.reserve(events.size());
    for (const WakeEvent* event : events) {
        watched.push_back({event->descriptor(), POLLIN, 0});
    }
    for (;;) {
        // The remaining time is worked out again on each pass, so an EINTR retry never stretches
        // the wait beyond the deadline.
        const std::int64_t remainingNs = std::max<std::int64_t>(deadlineNs - steadyNowNs(), 0);
        const timespec timeout{static_cast<time_t>(remainingNs / 1'000'000'000),
                               static_cast<long>(remainingNs % 1'000'000'000)};
        const int ready = ::ppoll(watched.data(), watched.size(), &timeout, nullptr);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return kWaitFailed;
        }
        for (std::size_t index = 0; index < watched.size(); ++index) {
            // A descriptor in error fails the whole wait, even when a later one is readable.
            if ((watched[index].revents & (POLLERR | POLLNVAL)) != 0) {
                return kWaitFailed;
            }
            if ((watched[index].revents & POLLIN) != 0) {
                return static_cast<int>(index);
            }
        }
        // A zero result counts as a timeout only once the steady clock confirms the deadline;
        // otherwise the loop polls again for the time left.
        if (ready == 0 && steadyNowNs() >= deadlineNs) {
            return kWaitTimedOut;
        }
    }
}

}  // namespace vexlor::xs
