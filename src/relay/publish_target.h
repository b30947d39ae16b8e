#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace vexlor::xs {

// Where a publish run reads and writes and how it paces; exactly one input and one output are set.
struct PublishTarget {
    std::filesystem::path inputPath;
    std::string inputUrl;
    std::filesystem::path outputPath;
    std::string outputUrl;
    std::filesystem::path telemetryPath;  // empty: no telemetry file
    std::uint64_t chunkBytes = 65'536;
    std::uint64_t maxBytesPerSecond = 0;  // 0: unlimited
    std::uint64_t closeDelayMs = 0;
    bool framePacing = false;
    bool flushEveryFrame = true;
    std::uint64_t timingWarmupFrames = 0;
};

// Reads and checks the target document; the first violation in key order is the one reported.
PublishTarget readPublishTarget(const std::filesystem::path& targetJsonPath);

}  // namespace vexlor::xs
