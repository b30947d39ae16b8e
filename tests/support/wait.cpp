/*
 * Checks the condition before any sleep, then every 5 ms, and gives up only after a failed check
 * finds the deadline already passed.
 */
#include "support/wait.h"

#include <thread>

namespace vexlor::xs::test {

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace vexlor::xs::test
