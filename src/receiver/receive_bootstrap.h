#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vexlor::xs {

// The checked settings of one receive; exactly one of inputPath and inputUrl is set.
struct ReceiveBootstrap {
    std::filesystem::path inputPath;
    std::string inputUrl;
    std::filesystem::path telemetryPath;
    std::optional<std::uint64_t> expectedFrames;
    bool decodeJpegXs = false;
    bool renderWindow = false;
    bool strictTiming = true;
    std::uint64_t timingWarmupFrames = 0;
    std::optional<std::uint64_t> expectedDecodedFrames;
    std::optional<std::uint32_t> expectedWidth;
    std::optional<std::uint32_t> expectedHeight;
    std::string expectedPixelFormat;
    std::string windowTitle = "Vexlor XS Worker";
};

ReceiveBootstrap readReceiveBootstrap(const std::filesystem::path& documentPath);

}  // namespace vexlor::xs
