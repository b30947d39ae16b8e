#include "thread_cpu.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace vexlor::xs::tool {
namespace {

// "tid (name) state ppid ...": the name may hold spaces and parentheses, so fields are counted after the
// last ')'; utime and stime are fields 14 and 15 of the line, in clock ticks.
bool parseStat(const std::string& line, ThreadCpu& thread) {
    const std::size_t open = line.find('(');
    const std::size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return false;
    }
    thread.name = line.substr(open + 1, close - open - 1);
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    unsigned long long userTicks = 0;
    unsigned long long systemTicks = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14) userTicks = std::stoull(field);
        if (index == 15) systemTicks = std::stoull(field);
    }
    if (!fields) {
        return false;
    }
    thread.seconds = static_cast<double>(userTicks + systemTicks) / static_cast<double>(sysconf(_SC_CLK_TCK));
    return true;
}

}  // namespace

std::map<int, ThreadCpu> readThreadCpu(int pid) {
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::map<int, ThreadCpu> threads;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        ThreadCpu thread;
        // A thread that ended while the folder was listed has no stat any more.
        if (!std::getline(stat, line) || !parseStat(line, thread)) {
            continue;
        }
        const int tid = std::stoi(entry.path().filename().string());
        if (tid == pid) {
            thread.name = "main";
        }
        threads.emplace(tid, std::move(thread));
    }
    if (error || threads.empty()) {
        throw std::runtime_error("cannot read the threads of process " + std::to_string(pid));
    }
    return threads;
}

std::map<std::string, double> cpuSecondsByName(const std::map<int, ThreadCpu>& begin,
                                               const std::map<int, ThreadCpu>& end) {
    std::map<std::string, double> byName;
    for (const auto& [tid, thread] : end) {
        const auto before = begin.find(tid);
        const double earlier = before != begin.end() ? before->second.seconds : 0.0;
        byName[thread.name] += thread.seconds - earlier;
    }
    return byName;
}

}  // namespace vexlor::xs::tool
