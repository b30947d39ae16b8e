#pragma once

#include "platform/control_pipe_end.h"

namespace vexlor::xs {

// A control pipe end on a file descriptor, which it never closes: FIONREAD counts the waiting bytes and a
// zero-timeout poll sees the parent go (a pipe's hang-up, or a socket readable with nothing to read).
class FdControlPipeEnd final : public ControlPipeEnd {
public:
    explicit FdControlPipeEnd(int fd) : fd_(fd) {}
    // The process's standard input, where a parent hands its worker the control pipe.
    static FdControlPipeEnd standardInput();

    bool isPipeOrSocket() const override;
    std::optional<std::size_t> bytesAvailable() override;
    std::optional<bool> parentGone() override;
    std::optional<std::size_t> read(std::span<char> bytes) override;

private:
    int fd_;
};

}  // namespace vexlor::xs
