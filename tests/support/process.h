#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace vexlor::xs::test {

struct ProcessResult {
    int exitCode = -1;  // the exit status, or 128 + signal
    std::string out;
    std::string err;
    bool timedOut = false;
    // The child's largest resident set; at least the caller's own at the spawn, which exec carries over.
    long peakResidentKb = 0;
};

struct ProcessOptions {
    std::string standardInput;  // written to the child's stdin pipe, which is then closed
    bool standardInputIsPipe = false;
    std::chrono::milliseconds timeout{60'000};
    std::vector<std::string> extraEnvironment;  // "NAME=value" entries added to the inherited environment
};

// Runs a program to its end, collecting both output streams; kills it at the timeout.
ProcessResult runProcess(const std::vector<std::string>& arguments, const ProcessOptions& options = {});

// The built worker binary.
std::string workerBinary();

}  // namespace vexlor::xs::test
