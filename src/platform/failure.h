#pragma once

#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>

namespace vexlor::xs {

// Every failure leaves as a runtime_error carrying its fixed sentence.
[[noreturn]] inline void fail(const char* message) { throw std::runtime_error(message); }
[[noreturn]] inline void fail(const std::string& message) { throw std::runtime_error(message); }

// The first failure of a component with several threads: the first recorded wins and is rethrown as
// it was, never re-worded; later ones are dropped. Safe from any thread.
class FirstFailure {
public:
    // True when this was the first failure.
    bool record(std::exception_ptr failure) {
        std::lock_guard lock(mutex_);
        if (failure_ || !failure) {
            return false;
        }
        failure_ = std::move(failure);
        return true;
    }
    bool recordCurrent() { return record(std::current_exception()); }

    bool has() const {
        std::lock_guard lock(mutex_);
        return static_cast<bool>(failure_);
    }
    std::exception_ptr get() const {
        std::lock_guard lock(mutex_);
        return failure_;
    }
    void rethrowIfAny() const {
        if (const std::exception_ptr failure = get()) {
            std::rethrow_exception(failure);
        }
    }

private:
    mutable std::mutex mutex_;
    std::exception_ptr failure_;
};

}  // namespace vexlor::xs
