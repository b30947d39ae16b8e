#pragma once

#include <exception>
#include <functional>
#include <string>

namespace vexlor::xs::test {

// The message of the exception the action throws, or "no failure".
inline std::string failureOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& failure) {
        return failure.what();
    }
    return "no failure";
}

}  // namespace vexlor::xs::test
