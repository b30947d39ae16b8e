// bench-decode: decodes the file's codestreams round-robin for a while and reports the rate; with --matrix,
// encodes its own pictures and prints a table of the sizes, thread counts and kernel forms that a 60 fps stream
// must fit.
#include <chrono>
#include <cstdio>
#include <ctime>

#include "codec_bench_matrix.h"
#include "codestream_list.h"
#include "jpegxs/codec/picture_encoder.h"
#include "test_pattern.h"
#include "tool_command.h"

namespace vexlor::xs::tool {
namespace {

// Returns the CPU time this process has used so far, across all its threads, in seconds.
// Subtracting two readings gives the CPU spent between them, which can be more than the wall time
// when several decoder threads run. For example, 2 s and 500000000 ns give 2.5.
double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A few different pictures, so that the timed loop is not one codestream's data sitting in the caches.
constexpr std::uint64_t kMatrixCodestreams = 4;

// Encodes kMatrixCodestreams pictures of one size with a single 2-thread encoder, passing the loop
// index to makeTestPattern so that each picture is made from a different index.
std::vector<std::vector<std::uint8_t>> encodeMatrixPictures(TestPatternKind kind, std::uint32_t width,
                                                            std::uint32_t height, std::uint64_t bppTenths) {
    JxsEncoderSettings settings;
    settings.width = width;
    settings.height = height;
    // The bits per pixel are given in tenths, so the denominator is 10: a bppTenths of 30 is 3
    // bits per pixel.
    settings.codestreamBytes = jxsCodestreamBytesForBpp(width, height, bppTenths, 10);
    settings.threadCount = 2;
    JxsPictureEncoder encoder(settings);
    std::vector<std::vector<std::uint8_t>> codestreams;
    for (std::uint64_t i = 0; i < kMatrixCodestreams; ++i) {
        const std::vector<std::uint8_t> picture = makeTestPattern(kind, width, height, i);
        // emplace_back with a size builds a zero-filled buffer of exactly
        // encoder.codestreamBytes() bytes, and encode then writes into back().data().
        codestreams.emplace_back(encoder.codestreamBytes());
        encoder.encode(jxsPackedPicture(picture.data(), width, height, JxsChroma::yuv422), codestreams.back().data());
    }
    return codestreams;
}

// Runs every case of codecBenchMatrix() and prints one row for each. The pictures, thread counts
// and kernel tiers all come from the matrix, so the options that would set them are refused
// instead of being silently ignored.
int runDecodeMatrix(const ToolOptions& options) {
    if (options.optional("-i") || options.optional("--threads") || options.optional("--seconds")) {
        throw UsageError("--matrix encodes its own pictures and chooses the thread counts itself");
    }
    const auto kind = parseTestPatternKind(options.optional("--kind").value_or("noise"));
    if (!kind) throw UsageError("--kind must be bars, ramp, zoneplate, text, noise or motion");
    // --bpp-tenths defaults to 30 (3 bpp) within 1..400, and --count defaults to 20 timed pictures
    // per case.
    const auto bppTenths = static_cast<std::uint64_t>(options.integer("--bpp-tenths", 30, 1, 400));
    const auto count = static_cast<std::size_t>(options.integer("--count", 20, 1, 1'000'000));
    printCodecBenchHeading("bench-decode", bppTenths);
    std::vector<std::vector<std::uint8_t>> codestreams;
    std::uint32_t encodedWidth = 0;
    for (const CodecBenchCase& benchCase : codecBenchMatrix()) {
        // Only the width is compared: cases that follow one another with the same width reuse the
        // codestreams encoded for the first of them, height included.
        if (encodedWidth != benchCase.width) {
            codestreams = encodeMatrixPictures(*kind, benchCase.width, benchCase.height, bppTenths);
            encodedWidth = benchCase.width;
        }
        // The scope ends when the lambda returns, so only the decoder's construction runs under
        // the case's feature set.
        auto decoder = [&] {
            const CpuFeatureScope scope(benchCase.kernels.features);  // the decoder picks its kernels when built
            return JxsDecoder(JxsDecoderSettings{.threadCount = benchCase.threads});
        }();
        JxsPicture picture;
        // This decode is kept out of the timing, so the row shows steady-state decoding.
        decoder.decode(codestreams[0], picture);  // sizes the buffers and wakes the threads
        const CodecBenchTiming timing = timeCodecPictures(
            count, [&](std::size_t i) { decoder.decode(codestreams[i % codestreams.size()], picture); });
        // The row shows the decoder's own threadCount(), not the requested benchCase.threads.
        printCodecBenchRow(benchCase, decoder.threadCount(), timing);
    }
    return 0;
}

// Without --matrix, decodes the -i file's codestreams for --seconds or for --count pictures and
// prints one JSON line.
int runBenchDecode(const std::vector<std::string>& arguments) {
    const ToolOptions options(
        arguments, {"-i", "--threads", "--seconds", "--count", "--kind", "--bpp-tenths", "--kernels"}, {"--matrix"});
    if (options.has("--matrix")) {
        if (options.optional("--kernels")) throw UsageError("--matrix runs every kernel tier itself");
        return runDecodeMatrix(options);
    }
    // In this mode the pictures come from -i, so the options that only steer picture generation
    // are refused.
    if (options.optional("--kind") || options.optional("--bpp-tenths")) {
        throw UsageError("--kind and --bpp-tenths go with --matrix");
    }
    // Without --kernels, the first tier that cpuFeatureTiers() lists is used.
    const CpuFeatureTier kernels = codecKernelTier(options.optional("--kernels").value_or(cpuFeatureTiers()[0].name));
    const std::string inputPath = options.required("-i");
    const auto threads = static_cast<unsigned>(options.integer("--threads", 1, 1, 64));
    const double seconds = options.number("--seconds", 3.0, 0.1, 3600.0);
    // A fixed number of pictures instead of a time span, for comparing builds by their CPU time.
    const auto count = static_cast<std::size_t>(options.integer("--count", 0, 0, 1'000'000));
    const std::vector<std::uint8_t> file = readWholeFile(inputPath);
    const std::vector<CodestreamSlice> pictures = splitCodestreams(file);
    // pictures[0] is decoded unconditionally below, so an empty list has to stop here.
    if (pictures.empty()) {
        throw std::runtime_error("the input holds no codestream");
    }

    using Clock = std::chrono::steady_clock;
    JxsDecoder decoder = [&] {
        const CpuFeatureScope scope(kernels.features);
        return JxsDecoder(JxsDecoderSettings{.threadCount = threads});
    }();
    JxsPicture picture;
    // The first picture sizes every buffer and wakes the threads; a live receiver pays for it within one
    // frame interval, so it is reported on its own.
    const auto firstStart = Clock::now();
    decoder.decode(pictures[0].bytes, picture);
    const double firstMs = std::chrono::duration<double, std::milli>(Clock::now() - firstStart).count();

    // Both clocks start after the first picture, so neither the CPU figure nor the rate includes
    // its cost.
    const double cpuStart = processCpuSeconds();
    const auto start = Clock::now();
    // duration_cast truncates the seconds to the steady clock's own tick.
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::size_t decoded = 0;
    auto now = start;
    // The do-while always decodes at least one picture, so decoded is never 0 in the divisions
    // below, even for the shortest --seconds.
    do {
        decoder.decode(pictures[decoded % pictures.size()].bytes, picture);
        ++decoded;
        now = Clock::now();
    } while (count != 0 ? decoded < count : now < end);
    // Elapsed time runs to the end of the last decode, not to the deadline, so a final decode that
    // overruns the deadline is counted both in the pictures and in the time.
    const double elapsed = std::chrono::duration<double>(now - start).count();
    const double cpu = processCpuSeconds() - cpuStart;
    // The width and height printed are those of the last decoded picture.
    std::printf(
        "{\"pictures\":%zu,\"threads\":%u,\"width\":%u,\"height\":%u,\"seconds\":%.3f,"
        "\"picturesPerSecond\":%.3f,\"msPerPicture\":%.3f,\"cpuMsPerPicture\":%.3f,\"firstPictureMs\":%.3f}\n",
        decoded, decoder.threadCount(), picture.info.width, picture.info.height, elapsed,
        static_cast<double>(decoded) / elapsed, elapsed * 1000.0 / static_cast<double>(decoded),
        cpu * 1000.0 / static_cast<double>(decoded), firstMs);
    return 0;
}

const ToolCommandRegistration registration({"bench-decode",
                                            "-i IN.jxs [--threads N] [--seconds S | --count N] [--kernels "
                                            "avx512|avx2|scalar] | --matrix [--count N] [--kind K] "
                                            "[--bpp-tenths N]",
                                            runBenchDecode});

}  // namespace
}  // namespace vexlor::xs::tool
