#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/control_pipe_end.h"

namespace vexlor::xs {

// Watches the parent's control pipe on standard input for "STOP\n" (or the parent closing its end)
// without ever blocking: the command's main loop polls it between its own steps. Anything else on the
// pipe is a failure of the command. Used by one thread only.
class ParentControlPipe {
public:
    // Standard input, which must be a pipe or a socket.
    ParentControlPipe();
    // The same checks on another descriptor (not owned: never closed here).
    explicit ParentControlPipe(int fd);
    // The same checks on any pipe end (not owned), timed by `clock`.
    ParentControlPipe(ControlPipeEnd& end, const Clock& clock);

    // True once the parent asked to stop or went away; false while nothing conclusive has arrived.
    bool pollStop();

private:
    ParentControlPipe(std::unique_ptr<ControlPipeEnd> owned, const Clock& clock);

    std::unique_ptr<ControlPipeEnd> owned_;  // empty when the end belongs to the caller
    ControlPipeEnd* end_;
    const Clock* clock_;
    std::string received_;         // at most the five bytes of a STOP
    std::int64_t deadlineNs_ = 0;  // valid once partial_ is set
    bool partial_ = false;
};

}  // namespace vexlor::xs
