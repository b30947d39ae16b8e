/*
 * Runs indexed tasks on a fixed set of threads that share one job guarded by a mutex. run()
 * publishes the task, its count and a failure sink and bumps a generation counter to wake the
 * workers. It then drains tasks alongside them and waits until finishedTasks_ reaches taskCount_.
 * Workers sleep on wake_ until a new generation or stop. They claim each index under the lock and
 * run the task outside it. Workers are numbered from 1, because 0 is the caller.
 */
#include "platform/worker_pool.h"

#include "platform/thread_budget.h"
#include "platform/thread_name.h"

namespace vexlor::xs {

WorkerPool::WorkerPool(unsigned threadCount, ThreadBudget* budget, const char* threadName) : budget_(budget) {
    // With no budget, threadCount 0 or 1 gives no workers; with a budget, whatever it granted is
    // used, which may be none.
    unsigned workers = threadCount > 1 ? threadCount - 1 : 0;
    if (budget_ != nullptr) {
        budgetWorkers_ = budget_->acquireWorkers(threadCount);
        workers = budgetWorkers_;
    }
    try {
        workers_.reserve(workers);
        for (unsigned index = 0; index < workers; ++index) {
            workers_.emplace_back([this, index, threadName] {
                nameCurrentThread(threadName);
                workerLoop(index + 1);
            });
        }
    } catch (...) {
        stop();  // no destructor runs for a half-built pool
        throw;
    }
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) {
        worker.join();
    }
    workers_.clear();
    if (budget_ != nullptr) {
        budget_->releaseWorkers(budgetWorkers_);
        // Zeroed, so a second stop returns nothing to the budget twice.
        budgetWorkers_ = 0;
    }
}

void WorkerPool::drain(unsigned threadIndex) {
    std::unique_lock lock(mutex_);
    while (task_ != nullptr && nextTask_ < taskCount_) {
        const std::size_t index = nextTask_++;
        // Copied while locked, because run clears these pointers once every task has finished.
        const auto* task = task_;
        FirstFailure* failure = failure_;
        lock.unlock();
        bool failed = false;
        try {
            (*task)(index, threadIndex);
        } catch (...) {
            failure->recordCurrent();
            failed = true;
        }
        lock.lock();
        if (failed) {
            // The run's result is lost: what has not started counts as finished and is skipped.
            finishedTasks_ += taskCount_ - nextTask_;
            nextTask_ = taskCount_;
        }
        if (++finishedTasks_ == taskCount_) {
            done_.notify_all();
        }
    }
}

void WorkerPool::workerLoop(unsigned threadIndex) {
    // Starts equal to the initial generation_, so a worker does nothing before the first run.
    std::size_t seenGeneration = 0;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || generation_ != seenGeneration; });
            if (stopping_) {
                return;
            }
            seenGeneration = generation_;
        }
        drain(threadIndex);
    }
}

void WorkerPool::run(std::size_t taskCount, const std::function<void(std::size_t, unsigned)>& task) {
    if (taskCount == 0) {
        return;
    }
    // With no workers or a single task, everything runs inline as thread 0 and exceptions pass
    // straight through, not through FirstFailure.
    if (workers_.empty() || taskCount == 1) {
        for (std::size_t index = 0; index < taskCount; ++index) {
            task(index, 0);
        }
        return;
    }
    // Lives on run's stack; the pointers are cleared before run returns, so a worker that wakes
    // late sees task_ null and stops draining.
    FirstFailure failure;
    {
        std::lock_guard lock(mutex_);
        task_ = &task;
        failure_ = &failure;
        taskCount_ = taskCount;
        nextTask_ = 0;
        finishedTasks_ = 0;
        ++generation_;
    }
    wake_.notify_all();
    drain(0);
    {
        std::unique_lock lock(mutex_);
        // Also waits for tasks still running on workers after the caller's own drain ran out of
        // indices.
        done_.wait(lock, [&] { return finishedTasks_ == taskCount_; });
        task_ = nullptr;
        failure_ = nullptr;
    }
    failure.rethrowIfAny();
}

}  // namespace vexlor::xs
