#pragma once

namespace vexlor::xs {

// Moves the calling thread to a low real-time priority, ahead of ordinary work, so that audio is serviced
// within its bounds on a loaded machine. Best effort: false when the system does not permit it (the
// thread then keeps its ordinary priority).
bool raiseCurrentThreadToAudioPriority();

}  // namespace vexlor::xs
