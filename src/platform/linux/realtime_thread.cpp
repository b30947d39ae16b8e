#include "platform/realtime_thread.h"

#include <pthread.h>
#include <sched.h>

namespace vexlor::xs {

bool enterRealtimeScheduling() {
    // PulseAudio runs its device threads at round-robin priority 5; ours stay just below them.
    sched_param parameters{};
    parameters.sched_priority = 4;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters) == 0;
}

}  // namespace vexlor::xs
