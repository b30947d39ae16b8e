#pragma once

#include <chrono>
#include <functional>

namespace vexlor::xs::test {

// Polls `condition` until it holds or `timeout` has passed, and says whether it held. Tests wait for the
// thing itself this way instead of sleeping a fixed time and hoping it happened.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

}  // namespace vexlor::xs::test
