#pragma once

#include <string>

namespace vexlor::xs::test {

// A null sink of a test's own on the session's server (module-null-sink with the given arguments),
// removed again when the test ends.
class TestNullSink {
public:
    explicit TestNullSink(const std::string& arguments);
    ~TestNullSink();
    TestNullSink(const TestNullSink&) = delete;
    TestNullSink& operator=(const TestNullSink&) = delete;

    bool ok() const { return module_ != invalidModule; }

private:
    static constexpr unsigned invalidModule = ~0u;
    unsigned module_ = invalidModule;
};

}  // namespace vexlor::xs::test
