#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/cpu_features.h"

namespace vexlor::xs::tool {

// The tier of that name (see cpuFeatureTiers); a UsageError names the tiers this CPU has when it is not one.
CpuFeatureTier codecKernelTier(const std::string& name);

// One row of the codec benchmarks' --matrix: a 4:2:2 10-bit picture size, a thread count, and the kernels.
struct CodecBenchCase {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    unsigned threads = 1;
    CpuFeatureTier kernels;
};

// 3840x2160 and 1920x1080, each with 1 and 2 threads, each with every kernel tier of this CPU.
std::vector<CodecBenchCase> codecBenchMatrix();

struct CodecBenchTiming {
    std::size_t pictures = 0;
    double medianWallMs = 0.0;
    double maxWallMs = 0.0;
    double cpuMsPerPicture = 0.0;  // the whole process: the caller's thread and the codec's workers
};

// Calls codePicture(0 .. pictures-1) and times each call.
CodecBenchTiming timeCodecPictures(std::size_t pictures, const std::function<void(std::size_t)>& codePicture);

// Prints the table's heading (what is measured, the load average) for `operation`.
void printCodecBenchHeading(const std::string& operation, std::uint64_t bppTenths);

// Prints one row as soon as it is measured, so a slow run shows progress; `threads` is what the codec used.
void printCodecBenchRow(const CodecBenchCase& benchCase, unsigned threads, const CodecBenchTiming& timing);

}  // namespace vexlor::xs::tool
