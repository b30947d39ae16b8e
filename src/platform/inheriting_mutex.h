#pragma once

#include <pthread.h>

namespace vexlor::xs {

// A mutex whose holder runs at the priority of the most urgent thread waiting for it, so that a real-time
// thread never waits behind an ordinary thread the scheduler has set aside while holding the lock. Usable
// with std::lock_guard and std::unique_lock.
class InheritingMutex {
public:
    InheritingMutex();
    ~InheritingMutex();
    InheritingMutex(const InheritingMutex&) = delete;
    InheritingMutex& operator=(const InheritingMutex&) = delete;

    void lock();
    void unlock();
    bool try_lock();

private:
    pthread_mutex_t mutex_;
};

}  // namespace vexlor::xs
