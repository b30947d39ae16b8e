/*
 * Serves the codec benchmarks' matrix runs. codecKernelTier picks a CPU feature tier by name and
 * codecBenchMatrix lists the cases. timeCodecPictures runs the caller's per-picture callback under
 * a wall clock and the process CPU clock. The print functions write a fixed-width table to
 * standard output: the heading first, then one row per case.
 */
#include "codec_bench_matrix.h"

#include "tool_command.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>

namespace vexlor::xs::tool {
namespace {

// One picture every 1/60 s: the budget of a 60 fps stream.
constexpr double kFrameIntervalMs = 1000.0 / 60.0;

double processCpuMs() {
    timespec now{};
    // CLOCK_PROCESS_CPUTIME_ID sums the CPU time of every thread of the process, which is why
    // cpuMsPerPicture can be larger than the wall time.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) * 1e-6;
}

std::string loadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    // When /proc/loadavg cannot be opened or read, the heading shows "unknown" instead of failing
    // the benchmark.
    if (!(file >> one >> five >> fifteen)) return "unknown";
    return one + " " + five + " " + fifteen;
}

}  // namespace

CpuFeatureTier codecKernelTier(const std::string& name) {
    std::string known;
    for (const CpuFeatureTier& tier : cpuFeatureTiers()) {
        if (tier.name == name) return tier;
        // Names are collected only so that the error can list every tier this CPU offers.
        known += (known.empty() ? "" : ", ") + tier.name;
    }
    throw UsageError("--kernels must be one this CPU runs: " + known);
}

std::vector<CodecBenchCase> codecBenchMatrix() {
    std::vector<CodecBenchCase> cases;
    // Cases come 3840x2160 first, 1 thread before 2, tiers in cpuFeatureTiers order: 2 sizes × 2
    // thread counts × the number of tiers rows.
    for (const auto& [width, height] : {std::pair{3840u, 2160u}, std::pair{1920u, 1080u}}) {
        for (const unsigned threads : {1u, 2u}) {
            for (const CpuFeatureTier& tier : cpuFeatureTiers()) cases.push_back({width, height, threads, tier});
        }
    }
    return cases;
}

CodecBenchTiming timeCodecPictures(std::size_t pictures, const std::function<void(std::size_t)>& codePicture) {
    using Clock = std::chrono::steady_clock;
    std::vector<double> wallMs;
    wallMs.reserve(pictures);
    const double cpuStartMs = processCpuMs();
    for (std::size_t i = 0; i < pictures; ++i) {
        const auto started = Clock::now();
        codePicture(i);
        wallMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    }
    CodecBenchTiming timing;
    timing.pictures = pictures;
    // Process CPU time over the whole loop is spread evenly over the pictures; it also counts any
    // time spent outside codePicture.
    timing.cpuMsPerPicture = (processCpuMs() - cpuStartMs) / static_cast<double>(pictures);
    std::sort(wallMs.begin(), wallMs.end());
    // For an even count this takes the upper middle value: with 4 pictures, index 2, the third
    // smallest.
    timing.medianWallMs = wallMs[wallMs.size() / 2];
    timing.maxWallMs = wallMs.back();
    return timing;
}

void printCodecBenchHeading(const std::string& operation, std::uint64_t bppTenths) {
    std::printf(
        "# %s, 4:2:2 10-bit at %.1f bpp; kernels: the widest form each has within that extension; load "
        "average at start: %s\n",
        operation.c_str(), static_cast<double>(bppTenths) / 10.0, loadAverage().c_str());
    std::printf("# wall ms is the median of the pictures; cpu ms counts every thread; 60fps means wall < %.1f ms\n",
                kFrameIntervalMs);
    std::printf("%-9s %7s %-7s %8s %14s %12s %11s %5s\n", "size", "threads", "kernels", "pictures", "wallMsMedian",
                "wallMsMax", "cpuMsPerPic", "60fps");
    std::fflush(stdout);
}

void printCodecBenchRow(const CodecBenchCase& benchCase, unsigned threads, const CodecBenchTiming& timing) {
    const std::string size = std::to_string(benchCase.width) + "x" + std::to_string(benchCase.height);
    const std::string& kernels = benchCase.kernels.name;
    std::printf("%-9s %7u %-7s %8zu %14.3f %12.3f %11.3f %5s\n", size.c_str(), threads, kernels.c_str(),
                timing.pictures, timing.medianWallMs, timing.maxWallMs, timing.cpuMsPerPicture,
                timing.medianWallMs < kFrameIntervalMs ? "yes" : "no");
    std::fflush(stdout);
}

}  // namespace vexlor::xs::tool
