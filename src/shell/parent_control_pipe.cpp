#include "shell/parent_control_pipe.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <stdexcept>
#include <string_view>

#include "platform/clock.h"
#include "platform/failure.h"

namespace vexlor::xs {
namespace {

constexpr std::string_view stopCommand = "STOP\n";
constexpr std::int64_t partialStopLimitNs = 100'000'000;

// The parent closed its end: a pipe reports a hang-up, a socket reads as ready with nothing to read.
// Only asked when no bytes are waiting, so a command sent just before closing is still read first.
bool parentIsGone(int fd) {
    pollfd watched{fd, POLLIN, 0};
    if (::poll(&watched, 1, 0) < 0) {
        fail("Native program parent control observation failed.");
    }
    if ((watched.revents & POLLNVAL) != 0) {
        fail("Native program parent control observation failed.");
    }
    return (watched.revents & (POLLHUP | POLLERR | POLLIN)) != 0;
}

}  // namespace

ParentControlPipe::ParentControlPipe() : ParentControlPipe(STDIN_FILENO) {}

ParentControlPipe::ParentControlPipe(int fd) : fd_(fd) {
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0 || !(S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode))) {
        fail("Native program requires its parent's control pipe.");
    }
}

bool ParentControlPipe::pollStop() {
    int available = 0;
    if (::ioctl(fd_, FIONREAD, &available) != 0 || available < 0) {
        fail("Native program parent control observation failed.");
    }
    if (available == 0 && parentIsGone(fd_)) {
        return true;
    }
    // Before looking at new bytes: a STOP completed too late fails even when its last byte is waiting.
    if (partial_ && steadyNowNs() >= deadlineNs_) {
        fail("Native program partial STOP exceeded 100 ms.");
    }
    if (available == 0) {
        return false;
    }
    if (!partial_) {
        deadlineNs_ = steadyNowNs() + partialStopLimitNs;
        partial_ = true;
    }
    if (static_cast<std::size_t>(available) > stopCommand.size() - received_.size()) {
        fail("Native program parent control command is invalid.");
    }
    std::array<char, stopCommand.size()> bytes{};
    const ssize_t count = ::read(fd_, bytes.data(), static_cast<std::size_t>(available));
    if (count != available) {
        fail("Native program parent control read failed.");
    }
    received_.append(bytes.data(), static_cast<std::size_t>(count));
    if (!stopCommand.starts_with(received_)) {
        fail("Native program parent control command is invalid.");
    }
    return received_.size() == stopCommand.size();
}

}  // namespace vexlor::xs
