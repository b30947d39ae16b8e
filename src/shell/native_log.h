#pragma once

#include <cstdint>

namespace vexlor::xs {

// Warnings and errors FFmpeg reported through its log facility since the process started.
struct NativeLogCounters {
    std::uint64_t warnings = 0;
    std::uint64_t errors = 0;
};

// Routes FFmpeg's log into the counters (printing nothing); installs once per process.
void installNativeLogCallback();

NativeLogCounters readNativeLogCounters();

}  // namespace vexlor::xs
