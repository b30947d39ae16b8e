// bench-decode: decodes the file's codestreams round-robin for a while and reports the rate.
#include <chrono>
#include <cstdio>
#include <ctime>

#include "codestream_list.h"
#include "tool_command.h"

namespace vexlor::xs::tool {
namespace {

double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

int runBenchDecode(const std::vector<std::string>& arguments) {
    const ToolOptions options(arguments, {"-i", "--threads", "--seconds", "--count"});
    const std::string inputPath = options.required("-i");
    const auto threads = static_cast<unsigned>(options.integer("--threads", 1, 1, 64));
    const double seconds = options.number("--seconds", 3.0, 0.1, 3600.0);
    // A fixed number of pictures instead of a time span, for comparing builds by their CPU time.
    const auto count = static_cast<std::size_t>(options.integer("--count", 0, 0, 1'000'000));
    const std::vector<std::uint8_t> file = readWholeFile(inputPath);
    const std::vector<CodestreamSlice> pictures = splitCodestreams(file);
    if (pictures.empty()) {
        throw std::runtime_error("the input holds no codestream");
    }

    using Clock = std::chrono::steady_clock;
    JxsDecoder decoder(JxsDecoderSettings{.threadCount = threads});
    JxsPicture picture;
    // The first picture sizes every buffer and wakes the threads; a live receiver pays for it within one
    // frame interval, so it is reported on its own.
    const auto firstStart = Clock::now();
    decoder.decode(pictures[0].bytes, picture);
    const double firstMs = std::chrono::duration<double, std::milli>(Clock::now() - firstStart).count();

    const double cpuStart = processCpuSeconds();
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::size_t decoded = 0;
    auto now = start;
    do {
        decoder.decode(pictures[decoded % pictures.size()].bytes, picture);
        ++decoded;
        now = Clock::now();
    } while (count != 0 ? decoded < count : now < end);
    const double elapsed = std::chrono::duration<double>(now - start).count();
    const double cpu = processCpuSeconds() - cpuStart;
    std::printf(
        "{\"pictures\":%zu,\"threads\":%u,\"width\":%u,\"height\":%u,\"seconds\":%.3f,"
        "\"picturesPerSecond\":%.3f,\"msPerPicture\":%.3f,\"cpuMsPerPicture\":%.3f,\"firstPictureMs\":%.3f}\n",
        decoded, decoder.threadCount(), picture.info.width, picture.info.height, elapsed,
        static_cast<double>(decoded) / elapsed, elapsed * 1000.0 / static_cast<double>(decoded),
        cpu * 1000.0 / static_cast<double>(decoded), firstMs);
    return 0;
}

const ToolCommandRegistration registration({"bench-decode", "-i IN.jxs [--threads N] [--seconds S | --count N]",
                                            runBenchDecode});

}  // namespace
}  // namespace vexlor::xs::tool
