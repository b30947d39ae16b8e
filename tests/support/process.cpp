/*
 * Spawns a program with its stdout and stderr on pipes and its stdin on a pipe or /dev/null. It
 * builds an argument list and an environment with overrides, and writes any given input before
 * closing stdin. It then drains both outputs with poll until both reach end of file or a deadline
 * passes, killing the child at that deadline. It reaps the child to get its exit status and peak
 * memory.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace vexlor::xs::test {

namespace {

std::int64_t monotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Milliseconds on the monotonic clock, immune to wall-clock changes: 5 s and 250,000,000 ns
    // give 5250.
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

void makePipe(int fds[2]) {
    // Close-on-exec keeps every pipe end out of the child except those the dup2 actions place on
    // descriptors 0 to 2, which lose the flag.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
}

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& arguments, const ProcessOptions& options) {
    int outPipe[2];
    int errPipe[2];
    int inPipe[2];
    makePipe(outPipe);
    makePipe(errPipe);
    makePipe(inPipe);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    if (options.standardInputIsPipe || !options.standardInput.empty()) {
        posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    } else {
        // Without an input pipe the child reads from /dev/null and sees end of file at once,
        // instead of reading the test's own stdin.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }

    std::vector<char*> argv;
    for (const auto& argument : arguments) {
        // The pointers stay valid only while `arguments` lives, which spans the spawn.
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // An extra entry replaces an inherited one of the same name: getenv would find the inherited one first.
    const auto overridden = [&](std::string_view inherited) {
        for (const auto& entry : options.extraEnvironment) {
            const std::size_t equals = entry.find('=');
            if (equals != std::string::npos &&
                inherited.substr(0, equals + 1) == std::string_view(entry).substr(0, equals + 1)) {
                return true;
            }
        }
        return false;
    };
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!overridden(*entry)) {
            envp.push_back(*entry);
        }
    }
    for (const auto& entry : options.extraEnvironment) {
        envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);

    pid_t child = 0;
    // argv[0] is used as the path as given, with no PATH search.
    const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's pipe ends here, so the reads below reach end of file once the
    // child side closes its own copies.
    close(outPipe[1]);
    close(errPipe[1]);
    close(inPipe[0]);
    if (spawned != 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        close(inPipe[1]);
        throw std::runtime_error("posix_spawn failed: " + std::string(std::strerror(spawned)));
    }

    // Ignoring SIGPIPE turns a write to a child that stopped reading into a failed write, which
    // ends the loop, instead of killing the test.
    signal(SIGPIPE, SIG_IGN);
    std::size_t written = 0;
    while (written < options.standardInput.size()) {
        const ssize_t n =
            ::write(inPipe[1], options.standardInput.data() + written, options.standardInput.size() - written);
        if (n <= 0) {
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    close(inPipe[1]);

    ProcessResult result;
    const std::int64_t deadline = monotonicMs() + options.timeout.count();
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        const std::int64_t left = deadline - monotonicMs();
        if (left <= 0) {
            kill(child, SIGKILL);
            result.timedOut = true;
            break;
        }
        // Each poll waits at most a second and never past the deadline, so a silent child is still
        // killed on time.
        const int ready = poll(fds, 2, static_cast<int>(left < 1000 ? left : 1000));
        if (ready < 0) {
            // A failed poll, such as one interrupted by a signal, is simply retried until the
            // deadline.
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[65536];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // Only streams still open after a timeout remain to close here.
    for (auto& fd : fds) {
        if (fd.fd >= 0) {
            close(fd.fd);
        }
    }
    int status = 0;
    rusage usage{};
    // Waits even after a kill, so the child is always reaped and its resource usage is filled in.
    wait4(child, &status, 0, &usage);
    result.peakResidentKb = usage.ru_maxrss;
    // A child killed by SIGKILL (9) reports 128 + 9 = 137.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// The path comes from the XS_WORKER_BINARY macro.
std::string workerBinary() { return XS_WORKER_BINARY; }

}  // namespace vexlor::xs::test
