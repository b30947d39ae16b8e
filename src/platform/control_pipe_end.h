#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>

namespace vexlor::xs {

// The worker's end of its parent's control channel (a pipe or a socket), observed without ever blocking.
// Each call reports what it saw; an empty result is a failed observation and the caller names the failure.
class ControlPipeEnd {
public:
    virtual ~ControlPipeEnd() = default;

    // Whether the end is a pipe or a socket; anything else cannot carry the parent's commands.
    virtual bool isPipeOrSocket() const = 0;
    // The bytes waiting to be read.
    virtual std::optional<std::size_t> bytesAvailable() = 0;
    // Whether the parent closed its end. Asked only when no bytes wait, so that a command sent just
    // before the close is read first.
    virtual std::optional<bool> parentGone() = 0;
    // Reads up to bytes.size() waiting bytes; the count read.
    virtual std::optional<std::size_t> read(std::span<char> bytes) = 0;
};

// The end on a file descriptor, which it never closes; the process's standard input is where a parent
// hands its worker the control pipe.
std::unique_ptr<ControlPipeEnd> openControlPipeEnd(int fd);
std::unique_ptr<ControlPipeEnd> openStandardInputControlPipeEnd();

}  // namespace vexlor::xs
