/*
 * Counts the worker threads left in a shared, mutex-guarded budget. The constructor keeps one
 * thread back for whichever caller runs a pool. acquireWorkers hands out up to wanted - 1 of the
 * rest, and releaseWorkers puts them back.
 */
#include "platform/thread_budget.h"

#include <algorithm>
#include <thread>

namespace vexlor::xs {

// A budget of 0 or 1 threads has no workers.
ThreadBudget::ThreadBudget(unsigned threads) : available_(threads > 1 ? threads - 1 : 0) {}

unsigned ThreadBudget::acquireWorkers(unsigned wantedThreads) {
    std::lock_guard lock(mutex_);
    // With 8 threads, 7 workers are available. A pool wanting 4 takes 3, leaving 4; one wanting 6
    // gets min(5, 4) = 4; the next gets 0.
    const unsigned workers = std::min(wantedThreads > 1 ? wantedThreads - 1 : 0, available_);
    available_ -= workers;
    return workers;
}

void ThreadBudget::releaseWorkers(unsigned workers) {
    std::lock_guard lock(mutex_);
    // No upper bound is checked, so callers must return exactly what they took.
    available_ += workers;
}

unsigned ThreadBudget::availableWorkers() const {
    std::lock_guard lock(mutex_);
    return available_;
}

ThreadBudget& processThreadBudget() {
    // A function-local static is built once, even under concurrent first calls;
    // hardware_concurrency returns 0 when the count is unknown.
    static ThreadBudget budget([] {
        const unsigned hardware = std::thread::hardware_concurrency();
        return hardware == 0 ? 4u : hardware;
    }());
    return budget;
}

}  // namespace vexlor::xs
