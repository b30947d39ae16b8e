// pattern: 10-bit 4:2:2 test pictures (planar, 16-bit little-endian), frame after frame.
#include "picture_format.h"
#include "test_pattern.h"
#include "tool_command.h"

#include <cstdio>
#include <fstream>

namespace vexlor::xs::tool {
namespace {

// Parses the output path, picture size, frame count and pattern kind, then generates each frame
// with makeTestPattern. The frames are written back to back into a truncated file, followed by a
// one-line JSON summary.
int runPattern(const std::vector<std::string>& arguments) {
    const ToolOptions options(arguments, {"-o", "--size", "--frames", "--kind"});
    const std::string outputPath = options.required("-o");
    const PictureFormat format = parsePictureFormat(options.required("--size"), nullptr);
    const auto frames = options.integer("--frames", 1, 1, 100'000);
    const auto kind = parseTestPatternKind(options.required("--kind"));
    if (!kind) throw UsageError("--kind must be bars, ramp, zoneplate, text, noise or motion");

    std::ofstream output(outputPath, std::ios::binary | std::ios::trunc);
    if (!output) throw std::runtime_error("cannot open " + outputPath);
    // The frame index is passed as the pattern's frame number, so frame n always comes from the
    // same arguments.
    for (std::int64_t frame = 0; frame < frames; ++frame) {
        const std::vector<std::uint8_t> picture =
            makeTestPattern(*kind, format.width, format.height, static_cast<std::uint64_t>(frame));
        output.write(reinterpret_cast<const char*>(picture.data()), static_cast<std::streamsize>(picture.size()));
    }
    // Closing flushes the buffered frames, so any write failure shows in the state checked next.
    output.close();
    if (!output) throw std::runtime_error("cannot write " + outputPath);
    // bytesPerFrame comes from the parsed format, while the bytes actually written come from each
    // generated picture.
    std::printf("{\"frames\":%lld,\"width\":%u,\"height\":%u,\"format\":\"yuv422p10le\",\"bytesPerFrame\":%zu}\n",
                static_cast<long long>(frames), format.width, format.height, format.pictureBytes());
    return 0;
}

const ToolCommandRegistration registration(
    {"pattern", "-o OUT.yuv --size WxH --frames N --kind bars|ramp|zoneplate|text|noise|motion", runPattern});

}  // namespace
}  // namespace vexlor::xs::tool
