#include "platform/realtime_priority.h"

#include <pthread.h>
#include <sched.h>

namespace vexlor::xs {

bool raiseCurrentThreadToAudioPriority() {
    // Low among real-time priorities: above every ordinary thread, below the kernel's own and the
    // sound server's.
    sched_param parameters{};
    parameters.sched_priority = 5;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters) == 0;
}

}  // namespace vexlor::xs
