// pack: concatenated codestreams in, one version-1 VXLF frame per codestream out, frame ids from 1. With
// --frames the codestreams repeat in turn until that many frames are written, for long live runs.
#include "codestream_list.h"
#include "tool_command.h"
#include "wire/vxlf_frame.h"

#include <cstdio>
#include <fstream>

namespace vexlor::xs::tool {
namespace {

// Reads the whole input, splits it into codestreams and wraps each one in a VXLF frame header,
// writing the frames back to back into a truncated output file. Each codestream must be 10-bit,
// three-component, 4:2:2 or 4:4:4. The header carries the rate, the picture size, a fixed colour
// description and the optional profile id. Frame ids count up from 1 and timestamps are derived
// from them, so the same --fps always gives frame n the same stamp. When --frames exceeds the
// codestream count the input cycles: 5 frames from 2 codestreams use pictures 0, 1, 0, 1, 0. The
// frame count is printed as one JSON line.
int runPack(const std::vector<std::string>& arguments) {
    const ToolOptions options(arguments, {"-i", "-o", "--fps", "--profile", "--frames"});
    const std::string inputPath = options.required("-i");
    const std::string outputPath = options.required("-o");
    const std::string fps = options.required("--fps");
    const std::string profile = options.optional("--profile").value_or("");
    // Without --profile the id is empty, and the length check runs before any file is read.
    if (profile.size() > 31) throw UsageError("--profile takes at most 31 bytes");
    std::uint32_t fpsNumerator = 0;
    std::uint32_t fpsDenominator = 1;
    // Any stoul failure, such as no digits or out of range, falls through to a zero numerator so
    // one message covers every bad form; "30" alone gives 30/1, and "30000/1001" gives 30000 and
    // 1001.
    try {
        const std::size_t slash = fps.find('/');
        fpsNumerator = static_cast<std::uint32_t>(std::stoul(fps.substr(0, slash)));
        if (slash != std::string::npos) fpsDenominator = static_cast<std::uint32_t>(std::stoul(fps.substr(slash + 1)));
    } catch (const std::exception&) {
        fpsNumerator = 0;
    }
    if (fpsNumerator == 0 || fpsDenominator == 0) throw UsageError("--fps must be N/D with N and D above 0");

    const std::vector<std::uint8_t> file = readWholeFile(inputPath);
    const std::vector<CodestreamSlice> codestreams = splitCodestreams(file);
    // --frames defaults to the codestream count, so without it each codestream is written exactly
    // once.
    const auto frames = static_cast<std::size_t>(
        options.integer("--frames", static_cast<std::int64_t>(codestreams.size()), 1, 10'000'000));
    if (codestreams.empty()) throw std::runtime_error("the input holds no codestream");
    std::ofstream output(outputPath, std::ios::binary | std::ios::trunc);
    if (!output) throw std::runtime_error("cannot open " + outputPath);
    std::uint64_t frameId = 1;
    for (std::size_t index = 0; index < frames; ++index) {
        // Indexing modulo the count repeats the codestreams in turn for any frame count.
        const CodestreamSlice& codestream = codestreams[index % codestreams.size()];
        const JxsImageInfo& info = codestream.info;
        const bool is422 = info.colourFormat == kJxsColourFormat422;
        // The error names the picture's position within the input, not the frame index, because
        // the input cycles.
        if (info.bitDepth != 10 || info.componentCount != 3 || (!is422 && info.colourFormat != kJxsColourFormat444)) {
            throw std::runtime_error("picture " + std::to_string(index % codestreams.size()) +
                                     " is not 10-bit planar 4:2:2 or 4:4:4, which VXLF frames carry");
        }
        VxlfFrameHeader header;
        header.profileId = profile;
        header.frameId = frameId;
        // Presentation time of the frame in ns from the first, as a capture at this rate would stamp it.
        header.timestamp = (frameId - 1) * 1'000'000'000ull * fpsDenominator / fpsNumerator;
        header.fpsNumerator = fpsNumerator;
        header.fpsDenominator = fpsDenominator;
        header.width = info.width;
        header.height = info.height;
        header.bitDepth = 10;
        header.chromaCode = is422 ? 1 : 2;
        header.pixelFormatCode = is422 ? 1 : 2;
        header.colorPrimariesCode = 1;  // BT.709
        header.transferCode = 1;
        header.matrixCode = 1;
        header.colorRangeCode = 1;  // limited
        const std::vector<std::uint8_t> frame = encodeVxlfFrame(header, codestream.bytes);
        output.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
        ++frameId;
    }
    // Closing flushes the buffer, so a failed write anywhere shows up in the stream state checked
    // next.
    output.close();
    if (!output) throw std::runtime_error("cannot write " + outputPath);
    std::printf("{\"frames\":%zu}\n", frames);
    return 0;
}

// Registers the command name, usage text and entry point when the program starts, through a static
// object.
const ToolCommandRegistration registration({"pack", "-i IN.jxs -o OUT.vxlf --fps N/D [--profile ID] [--frames N]",
                                            runPack});

}  // namespace
}  // namespace vexlor::xs::tool
