#include "platform/wake_event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "platform/failure.h"

namespace vexlor::xs {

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
    const std::int64_t timeoutMs =
        std::clamp<std::int64_t>((timeoutNs + 999'999) / 1'000'000, 0, std::numeric_limits<int>::max());
    pollfd watched{descriptor_, POLLIN, 0};
    return ::poll(&watched, 1, static_cast<int>(timeoutMs)) > 0 && (watched.revents & POLLIN) != 0;
}

}  // namespace vexlor::xs
