#pragma once

#include <map>
#include <string>

namespace vexlor::xs::tool {

// One thread of a watched process: its name and the CPU it has used so far (user and system).
struct ThreadCpu {
    std::string name;  // "main" for the process's first thread
    double seconds = 0.0;
};

// Every live thread of process `pid` by thread id, read from /proc/<pid>/task/*/stat. Throws when the
// process cannot be read.
std::map<int, ThreadCpu> readThreadCpu(int pid);

// The CPU used between two readings of one process, summed by thread name; a thread that started in
// between counts from zero, one that ended in between is lost.
std::map<std::string, double> cpuSecondsByName(const std::map<int, ThreadCpu>& begin,
                                               const std::map<int, ThreadCpu>& end);

}  // namespace vexlor::xs::tool
