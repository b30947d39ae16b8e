/*
 * Starts a private Xvfb with a screen of the given size and depth, and learns its display name
 * through -displayfd. Xvfb writes the display number and a newline on an inherited pipe end once
 * it accepts clients. start forks and execs Xvfb, waits up to 10 seconds for that number, and on
 * success wraps the child's pid. The destructor, and every start that fails after the fork, ends
 * the child with stopProcess.
 */
#include "xvfb_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace vexlor::xs::test {

namespace {

// Asks with SIGTERM and checks for exit every 10 ms, up to 200 times (about 2 s), then sends
// SIGKILL; either way the child is reaped with waitpid.
void stopProcess(pid_t pid) {
    kill(pid, SIGTERM);
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            return;
        }
        usleep(10'000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

}  // namespace

std::unique_ptr<XvfbServer> XvfbServer::start(int depth, int width, int height,
                                              const std::vector<std::string>& extraArguments) {
    int fds[2];
    if (pipe(fds) != 0) {
        return nullptr;
    }
    // For example, depth 24 at the default size gives 1280x720x24.
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
    const std::string displayFd = std::to_string(fds[1]);
    std::vector<std::string> arguments = {"Xvfb", "-displayfd", displayFd, "-screen", "0",
                                          screen, "-nolisten",  "tcp",     "-noreset"};
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        // argv points into the strings of arguments, which stay alive in the child until execvp
        // replaces it.
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return nullptr;
    }
    if (pid == 0) {
        close(fds[0]);
        // Dies with the test even when the test is killed before its teardown.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // Xvfb's own output goes to /dev/null, so it does not mix into the test's streams.
        const int devNull = open("/dev/null", O_RDWR);
        if (devNull >= 0) {
            dup2(devNull, STDIN_FILENO);
            dup2(devNull, STDOUT_FILENO);
            dup2(devNull, STDERR_FILENO);
        }
        execvp("Xvfb", argv.data());
        // Reached only when execvp fails, for example when Xvfb is not on PATH; the parent then
        // reads end of file.
        _exit(127);
    }
    // The parent drops its write end, so a child that dies gives end of file at once instead of a
    // wait for the deadline.
    close(fds[1]);

    // Xvfb writes the display number and a newline once it accepts clients.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool complete = false;
    while (!complete) {
        const auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (remaining.count() <= 0) {
            break;
        }
        pollfd readable{fds[0], POLLIN, 0};
        // A timeout, a poll failure, end of file or a read failure all end the wait as incomplete.
        if (poll(&readable, 1, static_cast<int>(remaining.count())) <= 0) {
            break;
        }
        char byte = 0;
        if (read(fds[0], &byte, 1) != 1) {
            break;
        }
        if (byte == '\n') {
            // A newline with no digits before it counts as failure.
            complete = !number.empty();
            break;
        }
        number.push_back(byte);
    }
    close(fds[0]);
    if (!complete) {
        stopProcess(pid);
        return nullptr;
    }
    return std::unique_ptr<XvfbServer>(new XvfbServer(pid, ":" + number, depth));
}

XvfbServer::~XvfbServer() { stopProcess(pid_); }

}  // namespace vexlor::xs::test
