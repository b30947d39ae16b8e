/*
 * Tests for WorkerPool. A run must call each task index exactly once, with a thread index below
 * threadCount(), and must stay correct over many runs in a row. A task's exception must come back
 * to the caller with its type and message intact, and the pool must still work afterwards. A pool
 * created against a ThreadBudget may get fewer threads than it asks for.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <vector>

#include "platform/thread_budget.h"
#include "platform/worker_pool.h"

namespace vexlor::xs {
namespace {

TEST(WorkerPool, RunsEveryTaskOnceOnThreadsItNames) {
    for (const unsigned threads : {1u, 2u, 4u}) {
        SCOPED_TRACE(threads);
        WorkerPool pool(threads);
        EXPECT_EQ(pool.threadCount(), threads);
        // Many runs in a row: a worker that missed a wake-up or a finish would hang or lose a task here.
        for (const std::size_t taskCount : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{257}}) {
            for (int round = 0; round < 50; ++round) {
                // Each counter starts at zero, so a count of exactly one after the run shows that
                // no task was skipped or run twice.
                std::vector<std::atomic<int>> runs(taskCount);
                std::atomic<bool> threadInRange{true};
                pool.run(taskCount, [&](std::size_t task, unsigned thread) {
                    runs[task].fetch_add(1);
                    // Workers write this flag at the same time, which is why it is atomic; any
                    // thread index at or above threadCount() clears it.
                    if (thread >= pool.threadCount()) threadInRange = false;
                });
                for (std::size_t task = 0; task < taskCount; ++task) ASSERT_EQ(runs[task].load(), 1) << task;
                ASSERT_TRUE(threadInRange);
            }
        }
    }
}

TEST(WorkerPool, RethrowsAFailureAsThrownAndStaysUsable) {
    WorkerPool pool(3);
    try {
        pool.run(1000, [&](std::size_t task, unsigned) {
            // Task five fails among 1000 tasks spread over three threads; only the exception's
            // type and message are checked, not how many other tasks ran.
            if (task == 5) throw std::invalid_argument("task five failed");
        });
        FAIL() << "no failure came back";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "task five failed");
    }
    std::atomic<std::size_t> finished{0};
    pool.run(64, [&](std::size_t, unsigned) { ++finished; });
    EXPECT_EQ(finished.load(), 64u);
}

TEST(WorkerPool, OnOneThreadAFailureEndsTheRunAtOnce) {
    WorkerPool pool(1);
    std::vector<std::size_t> ran;
    EXPECT_THROW(pool.run(4,
                          [&](std::size_t task, unsigned) {
                              ran.push_back(task);
                              if (task == 1) throw std::logic_error("stop");
                          }),
                 std::logic_error);
    // With the caller as the only thread, the tasks are expected in index order, and none may
    // start after the one that threw.
    EXPECT_EQ(ran, (std::vector<std::size_t>{0, 1}));
}

TEST(WorkerPool, DrawsItsWorkersFromABudgetAndGivesThemBack) {
    ThreadBudget budget(2);
    {
        WorkerPool first(2, &budget);
        WorkerPool second(2, &budget);
        EXPECT_EQ(first.threadCount(), 2u);
        // The budget is used up by the first pool, so the second one runs every task on thread
        // index 0.
        EXPECT_EQ(second.threadCount(), 1u);  // the caller alone
        std::set<unsigned> threads;
        second.run(8, [&](std::size_t, unsigned thread) { threads.insert(thread); });
        EXPECT_EQ(threads, std::set<unsigned>{0});
        EXPECT_EQ(budget.availableWorkers(), 0u);
    }
    EXPECT_EQ(budget.availableWorkers(), 1u);
}

}  // namespace
}  // namespace vexlor::xs
