/*
 * Runs a background thread from construction that sleeps 1 ms at a time and measures how much
 * longer each sleep took, keeping the worst overshoot and a count of those over 20 ms; destruction
 * stops and joins it.
 */
#include "support/stall_witness.h"

#include <chrono>

namespace vexlor::xs::test {

StallWitness::StallWitness() {
    thread_ = std::thread([this] {
        using Steady = std::chrono::steady_clock;
        constexpr auto nap = std::chrono::milliseconds(1);
        while (!stop_) {
            const Steady::time_point before = Steady::now();
            std::this_thread::sleep_for(nap);
            const auto lateNs =
                std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now() - before - nap).count();
            // Only this thread writes the maximum, so a plain load-then-store cannot lose a larger
            // value.
            if (lateNs > longestLateNs_) {
                longestLateNs_ = lateNs;
            }
            if (lateNs > 20'000'000) {
                ++lateOver20Ms_;
            }
        }
    });
}

StallWitness::~StallWitness() {
    stop_ = true;
    thread_.join();
}

}  // namespace vexlor::xs::test
