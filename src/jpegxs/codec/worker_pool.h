#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vexlor::xs {

// A fixed set of worker threads owned by one codec instance. run() hands out task indices to the
// workers and to the calling thread, and returns when every task has finished; the first exception
// a task throws is rethrown in the caller.
class JxsWorkerPool {
public:
    explicit JxsWorkerPool(unsigned threadCount);
    ~JxsWorkerPool();
    JxsWorkerPool(const JxsWorkerPool&) = delete;
    JxsWorkerPool& operator=(const JxsWorkerPool&) = delete;

    unsigned threadCount() const { return static_cast<unsigned>(workers_.size()) + 1; }

    // task(taskIndex, threadIndex); threadIndex < threadCount(), 0 is the caller.
    void run(std::size_t taskCount, const std::function<void(std::size_t, unsigned)>& task);

private:
    void workerLoop(unsigned threadIndex);
    void drain(unsigned threadIndex);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    const std::function<void(std::size_t, unsigned)>* task_ = nullptr;
    std::size_t taskCount_ = 0;
    std::size_t nextTask_ = 0;
    std::size_t finishedTasks_ = 0;
    std::size_t generation_ = 0;
    std::exception_ptr failure_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace vexlor::xs
