#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/failure.h"

namespace vexlor::xs {

class ThreadBudget;

// A fixed set of worker threads owned by one component (a decoder, an encoder, a colour conversion).
// run() hands task indices to the workers and to the calling thread and returns when every task has
// finished; the first failure is rethrown in the caller as it was, and tasks not yet started are skipped.
class WorkerPool {
public:
    // Up to `threadCount` threads, the caller's included. With a budget the workers beyond the caller are
    // drawn from it (fewer when it runs short, down to none) and go back to it when the pool ends.
    // Its workers carry `threadName` (at most 15 characters) for measurements from outside.
    explicit WorkerPool(unsigned threadCount, ThreadBudget* budget = nullptr, const char* threadName = "xs-pool");
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    unsigned threadCount() const { return static_cast<unsigned>(workers_.size()) + 1; }

    // task(taskIndex, threadIndex); threadIndex < threadCount(), 0 is the caller. One run at a time.
    void run(std::size_t taskCount, const std::function<void(std::size_t, unsigned)>& task);

private:
    void workerLoop(unsigned threadIndex);
    void drain(unsigned threadIndex);
    void stop();

    ThreadBudget* budget_;
    unsigned budgetWorkers_ = 0;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    const std::function<void(std::size_t, unsigned)>* task_ = nullptr;
    FirstFailure* failure_ = nullptr;
    std::size_t taskCount_ = 0;
    std::size_t nextTask_ = 0;
    std::size_t finishedTasks_ = 0;
    std::size_t generation_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace vexlor::xs
