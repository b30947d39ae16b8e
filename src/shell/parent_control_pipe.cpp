/*
 * Polls the parent's control pipe without blocking and assembles the bytes of "STOP\n" across
 * calls. Any other byte fails the command, as does a short read or a STOP that takes over 100 ms
 * to complete. The parent closing its end counts as a stop once no bytes are waiting. received_,
 * partial_ and deadlineNs_ carry a partial command from one call to the next.
 */
#include "shell/parent_control_pipe.h"

#include <array>
#include <optional>
#include <span>
#include <string_view>

#include "platform/failure.h"

namespace vexlor::xs {
namespace {

constexpr std::string_view stopCommand = "STOP\n";
constexpr std::int64_t partialStopLimitNs = 100'000'000;
constexpr const char* observationFailed = "Native program parent control observation failed.";

}  // namespace

ParentControlPipe::ParentControlPipe() : ParentControlPipe(openStandardInputControlPipeEnd(), systemClock()) {}

ParentControlPipe::ParentControlPipe(int fd) : ParentControlPipe(openControlPipeEnd(fd), systemClock()) {}

ParentControlPipe::ParentControlPipe(std::unique_ptr<ControlPipeEnd> owned, const Clock& clock)
    : ParentControlPipe(*owned, clock) {
    owned_ = std::move(owned);
}

ParentControlPipe::ParentControlPipe(ControlPipeEnd& end, const Clock& clock) : end_(&end), clock_(&clock) {
    if (!end.isPipeOrSocket()) {
        fail("Native program requires its parent's control pipe.");
    }
}

bool ParentControlPipe::pollStop() {
    const std::optional<std::size_t> available = end_->bytesAvailable();
    if (!available) {
        fail(observationFailed);
    }
    if (*available == 0) {
        // A command sent just before the parent closed its end has been read by now.
        const std::optional<bool> gone = end_->parentGone();
        if (!gone) {
            fail(observationFailed);
        }
        if (*gone) {
            return true;
        }
    }
    // Before looking at new bytes: a STOP completed too late fails even when its last byte is waiting.
    if (partial_ && clock_->steadyNs() >= deadlineNs_) {
        fail("Native program partial STOP exceeded 100 ms.");
    }
    if (*available == 0) {
        return false;
    }
    if (!partial_) {
        // The 100 ms window starts at the first byte and is never restarted: "ST", "OP" and "\n"
        // arriving in three polls must all land within 100 ms of the first.
        deadlineNs_ = clock_->steadyNs() + partialStopLimitNs;
        partial_ = true;
    }
    // Only the missing bytes of STOP may be waiting: with "ST" received, more than three available
    // bytes is invalid.
    if (*available > stopCommand.size() - received_.size()) {
        fail("Native program parent control command is invalid.");
    }
    std::array<char, stopCommand.size()> bytes{};
    const std::optional<std::size_t> count = end_->read(std::span(bytes.data(), *available));
    if (count != available) {
        fail("Native program parent control read failed.");
    }
    received_.append(bytes.data(), *count);
    if (!stopCommand.starts_with(received_)) {
        fail("Native program parent control command is invalid.");
    }
    return received_.size() == stopCommand.size();
}

}  // namespace vexlor::xs
