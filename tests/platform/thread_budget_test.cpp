/*
 * Checks ThreadBudget's first-come, first-served sharing of worker threads among pools. A budget
 * of n threads starts with n - 1 workers, since each caller runs on its own thread. A request for
 * t threads therefore gets min(t - 1, workers left), and a release puts workers back. The
 * process-wide budget is sized from the hardware thread count.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/thread_budget.h"

namespace vexlor::xs {
namespace {

// One step on a budget: a pool asking for threads (workers granted), or a pool giving its workers back.
struct Step {
    enum Kind { acquire, release } kind;
    // For acquire this is threads wanted, including the caller; for release it is workers
    // returned.
    unsigned threads;  // wanted threads (acquire) or workers returned (release)
    unsigned expectedWorkers;
};

struct BudgetCase {
    const char* label;
    unsigned budgetThreads;
    std::vector<Step> steps;
};

// Traced for the budget of 8: 7 workers, asking for 4 gets 3 and leaves 4, asking for 8 gets all
// 4, and asking for 3 then gets 0.
TEST(ThreadBudget, HandsOutWorkersFirstComeFirstServedNeverTakingTheCaller) {
    const BudgetCase cases[] = {
        {"one pool on two cores gets what it asks", 2, {{Step::acquire, 2, 1}}},
        {"a second pool on two cores runs on its caller alone", 2, {{Step::acquire, 2, 1}, {Step::acquire, 2, 0}}},
        {"workers come back when a pool ends",
         2,
         {{Step::acquire, 2, 1}, {Step::acquire, 2, 0}, {Step::release, 1, 0}, {Step::acquire, 2, 1}}},
        {"a later pool gets what is left", 8, {{Step::acquire, 4, 3}, {Step::acquire, 8, 4}, {Step::acquire, 3, 0}}},
        {"one core: callers only", 1, {{Step::acquire, 8, 0}, {Step::acquire, 1, 0}}},
        {"asking for one or none takes nothing",
         4,
         {{Step::acquire, 1, 0}, {Step::acquire, 0, 0}, {Step::acquire, 4, 3}}},
        {"a budget of none behaves as one", 0, {{Step::acquire, 2, 0}}},
    };
    for (const BudgetCase& c : cases) {
        SCOPED_TRACE(c.label);
        ThreadBudget budget(c.budgetThreads);
        for (const Step& step : c.steps) {
            if (step.kind == Step::acquire) {
                EXPECT_EQ(budget.acquireWorkers(step.threads), step.expectedWorkers) << "asking for " << step.threads;
            } else {
                budget.releaseWorkers(step.threads);
            }
        }
    }
}

TEST(ThreadBudget, TheProcessBudgetLeavesTheCallerOut) {
    ThreadBudget& budget = processThreadBudget();
    const unsigned available = budget.availableWorkers();
    const unsigned hardware = std::thread::hardware_concurrency();
    // hardware_concurrency may report 0, in which case 4 is assumed; the caller's own thread is
    // then left out.
    EXPECT_EQ(available, (hardware == 0 ? 4u : hardware) - 1);
}

}  // namespace
}  // namespace vexlor::xs
