#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/process.h"

namespace vexlor::xs::test {

// A program running beside the test, its standard input an open pipe the test writes to (a parent's
// control channel), both output streams collected on a thread of its own. Destruction kills a child
// still running, by its pid, and reaps it.
class ChildProcess {
public:
    // `extraEnvironment` holds "NAME=value" entries that replace or add to the inherited environment.
    explicit ChildProcess(const std::vector<std::string>& arguments,
                          const std::vector<std::string>& extraEnvironment = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // False when the child no longer reads its input.
    bool writeInput(std::string_view text);
    void closeInput();
    // Sends `signalNumber` to the child, by its pid, while it has not been reaped.
    void sendSignal(int signalNumber);

    // Waits until standard output holds `text`; false when the child closed its output first or the
    // timeout passed.
    bool waitForOutput(std::string_view text, std::chrono::milliseconds timeout);

    // True once the child has closed both output streams, as it does when it ends.
    bool finished();

    // Waits for the child to end, killing it at the timeout, and hands back its exit and everything it
    // wrote. Once only.
    ProcessResult wait(std::chrono::milliseconds timeout);

private:
    void collect(int outFd, int errFd);

    pid_t pid_ = -1;
    int inputFd_ = -1;
    bool reaped_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_;
    std::string err_;
    bool outputsClosed_ = false;
    std::thread collector_;
};

}  // namespace vexlor::xs::test
