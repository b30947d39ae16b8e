/*
 * Runs a child program with posix_spawn, connecting its standard input, output and error through
 * close-on-exec pipes, and gathers the output on a background thread. The constructor spawns the
 * child and starts collect. collect polls both output pipes, appends data to out_ and err_ under
 * mutex_ and signals changed_ until both reach end of file, then sets outputsClosed_.
 * waitForOutput and finished read that shared state. wait blocks on it with a timeout, kills the
 * child if time runs out, joins the thread and reaps the child for its exit code. The destructor
 * kills and reaps a child that wait never reaped.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace vexlor::xs::test {

namespace {

struct Pipe {
    int read = -1;
    int write = -1;
};

Pipe makePipe() {
    int fds[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child; the child gets its own copies at 0,
    // 1 and 2 through dup2, which clears the flag. Without it the child would hold the write end
    // of its own input and never see end of file.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    return {fds[0], fds[1]};
}

// Takes the descriptor by reference and resets it to -1, so closing twice does nothing.
void closeFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// The inherited environment with `extra` entries in place of inherited ones of the same name (getenv
// finds the first), then the new ones.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view inherited(*entry);
        bool replaced = false;
        for (const std::string& added : extra) {
            const std::size_t equals = added.find('=');
            // Names are compared with the '=' included, so "PATH=x" replaces "PATH=..." but not
            // "PATHS=..."; an extra entry without '=' replaces nothing and is still appended.
            replaced = replaced || (equals != std::string::npos &&
                                    inherited.substr(0, equals + 1) == std::string_view(added).substr(0, equals + 1));
        }
        if (!replaced) {
            merged.emplace_back(inherited);
        }
    }
    merged.insert(merged.end(), extra.begin(), extra.end());
    return merged;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& arguments,
                           const std::vector<std::string>& extraEnvironment) {
    Pipe in = makePipe();
    Pipe out = makePipe();
    Pipe err = makePipe();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.read, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write, 1);
    posix_spawn_file_actions_adddup2(&actions, err.write, 2);

    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        // The pointers borrow from arguments, which outlives the spawn call; the cast only fits
        // posix_spawn's signature.
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment = mergedEnvironment(extraEnvironment);
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    // argv[0] is used as the path with no PATH search, so arguments must not be empty and must
    // start with a path to the program.
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The child's pipe ends must be closed in the parent, or the output pipes would never reach
    // end of file and collect would never finish.
    closeFd(in.read);
    closeFd(out.write);
    closeFd(err.write);
    if (spawned != 0) {
        closeFd(in.write);
        closeFd(out.read);
        closeFd(err.read);
        throw std::runtime_error("posix_spawn failed: " + std::string(std::strerror(spawned)));
    }
    // A child that stops reading must not kill the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    inputFd_ = in.write;
    // The thread owns the two read ends and closes them when each reaches end of file.
    collector_ = std::thread([this, outFd = out.read, errFd = err.read] { collect(outFd, errFd); });
}

ChildProcess::~ChildProcess() {
    closeFd(inputFd_);
    // If wait never reaped the child, it is killed and reaped here; its pipe ends close when it
    // dies, so the collector reaches end of file and the join returns.
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (collector_.joinable()) {
        collector_.join();
    }
}

void ChildProcess::collect(int outFd, int errFd) {
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* sinks[2] = {&out_, &err_};
    int open = 2;
    while (open > 0) {
        // Poll errors such as an interrupted call are retried, and the -1 timeout waits without
        // limit.
        if (::poll(fds, 2, -1) < 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[65536];
            // revents also fires on hang-up; a read of 0 (end of file) or an error closes that
            // stream and lowers the open count.
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                std::lock_guard lock(mutex_);
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
            // Signalled after every read so waiters recheck their conditions.
            changed_.notify_all();
        }
    }
    std::lock_guard lock(mutex_);
    outputsClosed_ = true;
    changed_.notify_all();
}

bool ChildProcess::writeInput(std::string_view text) {
    while (!text.empty() && inputFd_ >= 0) {
        // Loops over partial writes. Because SIGPIPE is ignored, writing after the child closed
        // its input returns an error and gives false. Text left over once the input is closed also
        // gives false.
        const ssize_t n = ::write(inputFd_, text.data(), text.size());
        if (n <= 0) {
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return text.empty();
}

void ChildProcess::closeInput() { closeFd(inputFd_); }

void ChildProcess::sendSignal(int signalNumber) {
    if (!reaped_) {
        ::kill(pid_, signalNumber);
    }
}

bool ChildProcess::waitForOutput(std::string_view text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Stops waiting early once both outputs have closed, then reports whether the text appeared.
    changed_.wait_for(lock, timeout, [&] { return out_.find(text) != std::string::npos || outputsClosed_; });
    return out_.find(text) != std::string::npos;
}

bool ChildProcess::finished() {
    std::lock_guard lock(mutex_);
    return outputsClosed_;
}

ProcessResult ChildProcess::wait(std::chrono::milliseconds timeout) {
    ProcessResult result;
    {
        std::unique_lock lock(mutex_);
        // wait_for with a predicate returns false only when the timeout passed and the outputs
        // were still open.
        result.timedOut = !changed_.wait_for(lock, timeout, [&] { return outputsClosed_; });
    }
    if (result.timedOut) {
        ::kill(pid_, SIGKILL);
    }
    // After a kill the child's pipe ends close, so this join can finish.
    collector_.join();
    closeFd(inputFd_);
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    // A normal exit gives its status, and death by signal gives 128 plus the signal number;
    // SIGKILL (9) gives 137.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = out_;
    result.err = err_;
    return result;
}

}  // namespace vexlor::xs::test
