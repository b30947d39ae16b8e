#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace vexlor::xs::test {

// Evidence for a failed real-time bound: a thread of the test's own that sleeps 1 ms at a time and keeps
// the longest time it was away. A shared virtual machine now and then pauses every thread for about
// 100 ms; a witness that saw such a gap says why a worker's 100 ms bound broke.
class StallWitness {
public:
    StallWitness();
    ~StallWitness();
    StallWitness(const StallWitness&) = delete;
    StallWitness& operator=(const StallWitness&) = delete;

    // The longest sleep past its 1 ms so far, in ms, and how many went past 20 ms.
    double longestLateMs() const { return static_cast<double>(longestLateNs_.load()) / 1e6; }
    int lateOver20Ms() const { return lateOver20Ms_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<std::int64_t> longestLateNs_{0};
    std::atomic<int> lateOver20Ms_{0};
    std::thread thread_;
};

}  // namespace vexlor::xs::test
