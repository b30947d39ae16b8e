/*
 * Implements the control pipe end over a raw file descriptor with plain POSIX calls: fstat checks
 * its type, FIONREAD counts waiting bytes, a zero-timeout poll detects the parent leaving, and
 * read copies bytes out. Each query returns nullopt when its system call fails instead of
 * throwing.
 */
#include "platform/linux/fd_control_pipe_end.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexlor::xs {

FdControlPipeEnd FdControlPipeEnd::standardInput() { return FdControlPipeEnd(STDIN_FILENO); }

std::unique_ptr<ControlPipeEnd> openControlPipeEnd(int fd) { return std::make_unique<FdControlPipeEnd>(fd); }

std::unique_ptr<ControlPipeEnd> openStandardInputControlPipeEnd() { return openControlPipeEnd(STDIN_FILENO); }

bool FdControlPipeEnd::isPipeOrSocket() const {
    struct stat status {};
    return fd_ >= 0 && ::fstat(fd_, &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode));
}

std::optional<std::size_t> FdControlPipeEnd::bytesAvailable() {
    int available = 0;
    if (::ioctl(fd_, FIONREAD, &available) != 0 || available < 0) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(available);
}

std::optional<bool> FdControlPipeEnd::parentGone() {
    pollfd watched{fd_, POLLIN, 0};
    // POLLNVAL means the descriptor is not open, so the answer is unknown rather than the parent
    // gone.
    if (::poll(&watched, 1, 0) < 0 || (watched.revents & POLLNVAL) != 0) {
        return std::nullopt;
    }
    // With no bytes waiting, readable means the end of input: a socket's peer closed.
    return (watched.revents & (POLLHUP | POLLERR | POLLIN)) != 0;
}

// A count of zero, the end of input, comes back as a value; only a failing read gives nullopt.
std::optional<std::size_t> FdControlPipeEnd::read(std::span<char> bytes) {
    const ssize_t count = ::read(fd_, bytes.data(), bytes.size());
    if (count < 0) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(count);
}

}  // namespace vexlor::xs
