// bench-encode: times the encoder on a generated picture, in process, and prints the figures as one JSON line;
// with --matrix, a table of the sizes, thread counts and kernel forms that a 60 fps stream must fit.
#include "codec_bench_matrix.h"
#include "jpegxs/codec/picture_encoder.h"
#include "picture_format.h"
#include "test_pattern.h"
#include "tool_command.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace vexlor::xs::tool {
namespace {

// Builds the settings that both modes use. --bpp-tenths is read on every call (default 30, range
// 1..400), so the matrix heading and every row see the same value. Only the exact text deadzone
// changes the quantizer; any other value keeps the settings' default.
JxsEncoderSettings encoderSettings(const ToolOptions& options, std::uint32_t width, std::uint32_t height,
                                   unsigned threads) {
    JxsEncoderSettings settings;
    settings.width = width;
    settings.height = height;
    settings.codestreamBytes = jxsCodestreamBytesForBpp(
        width, height, static_cast<std::uint64_t>(options.integer("--bpp-tenths", 30, 1, 400)), 10);
    settings.threadCount = threads;
    if (options.optional("--quantizer").value_or("uniform") == "deadzone") settings.quantizer = JxsQuantizer::deadzone;
    return settings;
}

// Gives one row per matrix case, each with a fresh encoder built under the case's kernel tier and
// thread count.
int runEncodeMatrix(const ToolOptions& options, TestPatternKind kind) {
    if (options.optional("--size") || options.optional("--threads")) {
        throw UsageError("--matrix chooses the sizes and thread counts itself");
    }
    // Defaults to 15 timed pictures per case, against 50 in the single-run mode.
    const auto frames = static_cast<std::size_t>(options.integer("--frames", 15, 1, 100'000));
    printCodecBenchHeading("bench-encode", static_cast<std::uint64_t>(options.integer("--bpp-tenths", 30, 1, 400)));
    std::vector<std::uint8_t> picture;
    for (const CodecBenchCase& benchCase : codecBenchMatrix()) {
        // A pattern is regenerated only when the width*height*4 byte count changes, for example
        // 1920x1080 gives 8,294,400; cases with an equal count reuse the current picture.
        if (picture.size() != std::size_t{benchCase.width} * benchCase.height * 4) {
            picture = makeTestPattern(kind, benchCase.width, benchCase.height, 0);
        }
        const JxsPictureInput input =
            jxsPackedPicture(picture.data(), benchCase.width, benchCase.height, JxsChroma::yuv422);
        // The scope ends when the lambda returns, so only the encoder's construction sees the
        // case's feature set.
        auto encoder = [&] {
            const CpuFeatureScope scope(benchCase.kernels.features);  // the encoder picks its kernels when built
            return JxsPictureEncoder(encoderSettings(options, benchCase.width, benchCase.height, benchCase.threads));
        }();
        std::vector<std::uint8_t> out(encoder.codestreamBytes());
        encoder.encode(input, out.data());  // warm-up: page faults and caches
        const CodecBenchTiming timing =
            timeCodecPictures(frames, [&](std::size_t) { encoder.encode(input, out.data()); });
        printCodecBenchRow(benchCase, encoder.threadCount(), timing);
    }
    return 0;
}

// --kind is checked before the modes split, because both of them generate their picture from it.
int runBenchEncode(const std::vector<std::string>& arguments) {
    const ToolOptions options(arguments,
                              {"--size", "--bpp-tenths", "--kind", "--threads", "--frames", "--quantizer", "--kernels"},
                              {"--matrix"});
    const auto kind = parseTestPatternKind(options.optional("--kind").value_or("noise"));
    if (!kind) throw UsageError("--kind must be bars, ramp, zoneplate, text, noise or motion");
    if (options.has("--matrix")) {
        if (options.optional("--kernels")) throw UsageError("--matrix runs every kernel tier itself");
        return runEncodeMatrix(options, *kind);
    }
    const CpuFeatureTier kernels = codecKernelTier(options.optional("--kernels").value_or(cpuFeatureTiers()[0].name));
    // --size defaults to 1920x1080. This command takes no --format, so nullptr is passed.
    const PictureFormat format = parsePictureFormat(options.optional("--size").value_or("1920x1080"), nullptr);
    const auto frames = static_cast<std::size_t>(options.integer("--frames", 50, 1, 100'000));

    // --threads defaults to 1 within 1..64; the JSON line reports settings.threadCount, the
    // requested count.
    const JxsEncoderSettings settings = encoderSettings(options, format.width, format.height,
                                                        static_cast<unsigned>(options.integer("--threads", 1, 1, 64)));
    JxsPictureEncoder encoder = [&] {
        const CpuFeatureScope scope(kernels.features);
        return JxsPictureEncoder(settings);
    }();

    const std::vector<std::uint8_t> picture = makeTestPattern(*kind, format.width, format.height, 0);
    const JxsPictureInput input = jxsPackedPicture(picture.data(), format.width, format.height, JxsChroma::yuv422);
    std::vector<std::uint8_t> out(encoder.codestreamBytes());
    encoder.encode(input, out.data());  // warm-up: page faults and caches

    std::vector<double> wallMs;
    // std::clock counts processor time for the whole process, so with several threads
    // cpuMsPerPicture can exceed the wall time per picture.
    const std::clock_t cpuStart = std::clock();
    for (std::size_t i = 0; i < frames; ++i) {
        const auto started = std::chrono::steady_clock::now();
        encoder.encode(input, out.data());
        wallMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    }
    // For example, a clock difference of 2*CLOCKS_PER_SEC over 50 frames gives 40 ms per picture.
    const double cpuMs =
        1000.0 * static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC / static_cast<double>(frames);
    // After sorting, the minimum is at the front and the maximum at the back. The median is at
    // size/2: for 50 frames that is index 25, the upper of the two middle values. frames is at
    // least 1, so front and back always exist.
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
     "[--size WxH] [--bpp-tenths N] [--kind K] [--threads N] [--frames N] [--quantizer uniform|deadzone] "
     "[--kernels avx512|avx2|scalar] | --matrix "
     "[--bpp-tenths N] [--kind K] [--frames N] [--quantizer ...]",
     runBenchEncode});

}  // namespace
}  // namespace vexlor::xs::tool
