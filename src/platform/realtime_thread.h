#pragma once

namespace vexlor::xs {

// Lets the calling thread run ahead of ordinary work, at a low real-time priority just under a sound
// server's own device threads: for a thread whose short, bounded waits must end on time on a loaded
// machine. False when the system does not permit it; the thread then keeps its ordinary scheduling.
bool enterRealtimeScheduling();

}  // namespace vexlor::xs
