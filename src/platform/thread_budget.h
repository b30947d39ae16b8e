#pragma once

#include <mutex>

namespace vexlor::xs {

// The threads a process may keep computing at once, shared by every worker pool in it so that two
// pools (a capture conversion and an encoder, say) do not oversubscribe the cores between them.
//
// The rule: of `threads`, one is the caller of whichever pool runs; the others are workers, handed out
// first come, first served. A pool asking for n threads (its caller's included) gets n - 1 workers or
// as many as are left, so a later pool gets fewer and, when none are left, runs on its caller alone:
// never zero threads. Workers come back when their pool ends.
class ThreadBudget {
public:
    explicit ThreadBudget(unsigned threads);
    ThreadBudget(const ThreadBudget&) = delete;
    ThreadBudget& operator=(const ThreadBudget&) = delete;

    // Takes workers for a pool that wants `wantedThreads` threads; returns how many it took.
    unsigned acquireWorkers(unsigned wantedThreads);
    void releaseWorkers(unsigned workers);
    unsigned availableWorkers() const;

private:
    mutable std::mutex mutex_;
    unsigned available_;
};

// The process's budget: its hardware threads (4 when the system does not say).
ThreadBudget& processThreadBudget();

}  // namespace vexlor::xs
