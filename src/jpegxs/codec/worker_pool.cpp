/*
 * Runs a batch of indexed tasks on the fixed worker threads and on the caller. run() publishes the
 * task under the mutex and bumps generation_, which wakes the workers into drain(). drain() hands
 * out indices one at a time until nextTask_ reaches taskCount_. The last task to finish signals
 * done_; run() then clears task_ and rethrows the first stored failure.
 */
#include "jpegxs/codec/worker_pool.h"

#include <chrono>

namespace vexlor::xs {
namespace {
// Idle workers re-check for work or shutdown at least this often.
constexpr std::chrono::milliseconds kIdleWait{100};
}  // namespace

JxsWorkerPool::JxsWorkerPool(unsigned threadCount) {
    // The caller of run() is always thread 0, so a count of 4 starts workers 1 to 3, and a count
    // of 0 or 1 starts none.
    const unsigned extra = threadCount > 1 ? threadCount - 1 : 0;
    workers_.reserve(extra);
    for (unsigned index = 0; index < extra; ++index) {
        workers_.emplace_back([this, index] { workerLoop(index + 1); });
    }
}

JxsWorkerPool::~JxsWorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) {
        worker.join();
    }
}

void JxsWorkerPool::drain(unsigned threadIndex) {
    std::unique_lock lock(mutex_);
    // The task pointer and index are taken under the lock, and the lock is dropped around the call
    // so that tasks run in parallel. It is retaken to record completion.
    while (task_ != nullptr && nextTask_ < taskCount_) {
        const std::size_t index = nextTask_++;
        const auto* task = task_;
        lock.unlock();
        std::exception_ptr failure;
        try {
            (*task)(index, threadIndex);
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        // Only the first failure is kept. Example: with 10 tasks, task 3 throws while nextTask_ is
        // 6; indices 6 to 9 are added as finished and the increment below counts task 3, reaching
        // 10.
        if (failure && !failure_) {
            failure_ = failure;
            // The picture is lost: what has not started counts as finished and is skipped.
            finishedTasks_ += taskCount_ - nextTask_;
            nextTask_ = taskCount_;
        }
        ++finishedTasks_;
        if (finishedTasks_ == taskCount_) {
            done_.notify_all();
        }
    }
}

void JxsWorkerPool::workerLoop(unsigned threadIndex) {
    std::size_t seenGeneration = 0;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            // Workers wait on generation_ rather than task_, so each worker enters a batch at most
            // once. The timed wait rechecks the condition even if a notify is missed.
            while (!stopping_ && generation_ == seenGeneration) {
                wake_.wait_for(lock, kIdleWait);
            }
            if (stopping_) {
                return;
            }
            seenGeneration = generation_;
        }
        drain(threadIndex);
    }
}

void JxsWorkerPool::run(std::size_t taskCount, const std::function<void(std::size_t, unsigned)>& task) {
    if (taskCount == 0) {
        return;
    }
    if (workers_.empty() || taskCount == 1) {
        for (std::size_t index = 0; index < taskCount; ++index) {
            task(index, 0);
        }
        return;
    }
    {
        std::lock_guard lock(mutex_);
        task_ = &task;
        taskCount_ = taskCount;
        nextTask_ = 0;
        finishedTasks_ = 0;
        failure_ = nullptr;
        ++generation_;
    }
    wake_.notify_all();
    drain(0);
    std::exception_ptr failure;
    {
        std::unique_lock lock(mutex_);
        // Tasks are bounded pieces of one picture; wait in short steps until the last one reports.
        while (finishedTasks_ != taskCount_) {
            done_.wait_for(lock, kIdleWait);
        }
        task_ = nullptr;
        failure = failure_;
        failure_ = nullptr;
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace vexlor::xs
