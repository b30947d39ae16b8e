// bench-encode: times the encoder on a generated picture, in process, and prints the figures as one JSON line.
#include "jpegxs/codec/picture_encoder.h"
#include "picture_format.h"
#include "test_pattern.h"
#include "tool_command.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace vexlor::xs::tool {
namespace {

int runBenchEncode(const std::vector<std::string>& arguments) {
    const ToolOptions options(arguments, {"--size", "--bpp-tenths", "--kind", "--threads", "--frames", "--quantizer"});
    const PictureFormat format = parsePictureFormat(options.optional("--size").value_or("1920x1080"), nullptr);
    const auto bppTenths = options.integer("--bpp-tenths", 30, 1, 400);
    const auto kind = parseTestPatternKind(options.optional("--kind").value_or("noise"));
    if (!kind) throw UsageError("--kind must be bars, ramp, zoneplate, text, noise or motion");
    const auto frames = static_cast<std::size_t>(options.integer("--frames", 50, 1, 100'000));

    JxsEncoderSettings settings;
    settings.width = format.width;
    settings.height = format.height;
    settings.codestreamBytes =
        jxsCodestreamBytesForBpp(format.width, format.height, static_cast<std::uint64_t>(bppTenths), 10);
    settings.threadCount = static_cast<unsigned>(options.integer("--threads", 1, 1, 64));
    if (options.optional("--quantizer").value_or("uniform") == "deadzone") settings.quantizer = JxsQuantizer::deadzone;
    JxsPictureEncoder encoder(settings);

    const std::vector<std::uint8_t> picture = makeTestPattern(*kind, format.width, format.height, 0);
    const JxsPictureInput input = jxsPackedPicture(picture.data(), format.width, format.height, JxsChroma::yuv422);
    std::vector<std::uint8_t> out(encoder.codestreamBytes());
    encoder.encode(input, out.data());  // warm-up: page faults and caches

    std::vector<double> wallMs;
    const std::clock_t cpuStart = std::clock();
    for (std::size_t i = 0; i < frames; ++i) {
        const auto started = std::chrono::steady_clock::now();
        encoder.encode(input, out.data());
        wallMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    }
    const double cpuMs =
        1000.0 * static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC / static_cast<double>(frames);
    std::sort(wallMs.begin(), wallMs.end());
    std::printf(
        "{\"width\":%u,\"height\":%u,\"bytes\":%zu,\"threads\":%u,\"frames\":%zu,\"minMs\":%.3f,"
        "\"medianMs\":%.3f,\"maxMs\":%.3f,\"cpuMsPerPicture\":%.3f}\n",
        format.width, format.height, out.size(), settings.threadCount, frames, wallMs.front(),
        wallMs[wallMs.size() / 2], wallMs.back(), cpuMs);
    return 0;
}

const ToolCommandRegistration registration(
    {"bench-encode",
     "[--size WxH] [--bpp-tenths N] [--kind K] [--threads N] [--frames N] [--quantizer uniform|deadzone]",
     runBenchEncode});

}  // namespace
}  // namespace vexlor::xs::tool
