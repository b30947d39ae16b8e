// show: 10-bit pictures in the worker's renderer window, paced at a frame rate; says on standard error which
// backend draws them and why, and prints what presenting cost.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "picture_format.h"
#include "present/plane_renderer.h"
#include "test_pattern.h"
#include "tool_command.h"

namespace vexlor::xs::tool {
namespace {

// Builds a list of pictures either from a raw 10-bit file cut into whole pictures or from eight
// test-pattern frames, and describes them all with one VXLF header. One uncounted present opens
// the window. The list is then presented in a loop, cycling through the pictures, at deadlines
// start + n·interval until the frame count is reached or the window closes. Each present call is
// timed, and the process CPU time used across the loop is measured. Averages per frame are printed
// as JSON, with the chosen backend reported on standard error.
double processCpuMs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& time) { return static_cast<double>(time.tv_sec) * 1e3 + time.tv_usec / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The accepted names match those backendName prints, so a reported backend can be passed back as
// an option value.
PlaneRendererBackend parseBackend(const std::string& name) {
    if (name == "auto") return PlaneRendererBackend::automatic;
    if (name == "opengl") return PlaneRendererBackend::openGl;
    if (name == "cpu") return PlaneRendererBackend::cpu;
    throw UsageError("--backend must be auto, opengl or cpu");
}

const char* backendName(PlaneRendererBackend backend) {
    switch (backend) {
        case PlaneRendererBackend::automatic: return "auto";
        case PlaneRendererBackend::openGl: return "opengl";
        case PlaneRendererBackend::cpu: return "cpu";
    }
    // Reached only for a value outside the three enumerators.
    return "?";
}

// One picture of the file or of the pattern as the decoder hands pictures to the renderer.
DecodedPicture pictureOf(const PictureFormat& format, const std::uint8_t* bytes) {
    // Copies each plane out of the packed buffer in the order Y, Cb, Cr. Each plane takes
    // planeSamples · 2 bytes, with a stride of twice the plane width and the full picture height.
    // The caller must supply at least pictureBytes bytes.
    DecodedPicture picture;
    picture.width = static_cast<std::int32_t>(format.width);
    picture.height = static_cast<std::int32_t>(format.height);
    picture.pixelFormat = format.chroma == JxsChroma::yuv444 ? "yuv444p10le" : "yuv422p10le";
    picture.planeCount = 3;
    for (int plane = 0; plane < 3; ++plane) {
        const std::uint32_t planeWidth = plane == 0 ? format.width : format.chromaWidth();
        picture.planeWidth[plane] = static_cast<std::int32_t>(planeWidth);
        picture.planeHeight[plane] = static_cast<std::int32_t>(format.height);
        picture.planeStride[plane] = static_cast<std::int32_t>(planeWidth * 2);
        const std::size_t planeBytes = format.planeSamples(plane) * 2;
        picture.planes[plane].assign(bytes, bytes + planeBytes);
        bytes += planeBytes;
    }
    return picture;
}

int runShow(const std::vector<std::string>& arguments) {
    const ToolOptions options(arguments, {"-i", "--size", "--format", "--kind", "--frames", "--fps", "--backend"});
    const std::optional<std::string> input = options.optional("-i");
    const std::optional<std::string> formatName = options.optional("--format");
    const PictureFormat format = parsePictureFormat(options.required("--size"), formatName ? &*formatName : nullptr);
    // Only 10-bit 4:2:2 and 4:4:4 are drawn; 4:2:0 and other depths stop here, before any file is
    // read.
    if (format.bitDepth != 10 || format.chroma == JxsChroma::yuv420) {
        throw UsageError("show draws yuv422p10le and yuv444p10le");
    }
    const auto frames = options.integer("--frames", 120, 1, 1'000'000);
    // 0 fps gives a zero interval, so pictures are presented as fast as present returns.
    const double fps = options.number("--fps", 60.0, 0.0, 1000.0);
    const PlaneRendererBackend backend = parseBackend(options.optional("--backend").value_or("auto"));

    std::vector<DecodedPicture> pictures;
    if (input) {
        const std::vector<std::uint8_t> file = readWholeFile(*input);
        // Trailing bytes short of one whole picture are ignored.
        for (std::size_t offset = 0; offset + format.pictureBytes() <= file.size(); offset += format.pictureBytes()) {
            pictures.push_back(pictureOf(format, file.data() + offset));
        }
        if (pictures.empty()) throw std::runtime_error(*input + " holds no whole picture of that size and format");
    } else {
        if (format.chroma != JxsChroma::yuv422) throw UsageError("test patterns are 4:2:2: give -i for 4:4:4");
        const auto kind = parseTestPatternKind(options.optional("--kind").value_or("motion"));
        if (!kind) throw UsageError("--kind must be bars, ramp, zoneplate, text, noise or motion");
        // Eight consecutive pattern frames are made once and then repeated, so moving patterns
        // loop every eight frames. Each temporary pattern lives until pictureOf has copied its
        // planes.
        for (std::uint64_t index = 0; index < 8; ++index) {
            pictures.push_back(pictureOf(format, makeTestPattern(*kind, format.width, format.height, index).data()));
        }
    }

    VxlfFrameHeader header;
    header.width = format.width;
    header.height = format.height;
    header.bitDepth = 10;
    // These are the same codes pack writes: chroma 2 for 4:4:4 and 1 for 4:2:2, with the
    // pixel-format code equal to the chroma code.
    header.chromaCode = format.chroma == JxsChroma::yuv444 ? 2 : 1;
    header.pixelFormatCode = header.chromaCode;
    header.colorPrimariesCode = 1;
    header.transferCode = 1;
    header.matrixCode = 1;
    header.colorRangeCode = 1;

    auto renderer = PlaneRenderer::create("orvane-xs-tool show", {}, backend);
    // The first picture opens the window and chooses the backend; it is not counted.
    renderer->present(pictures[0], header);
    std::fprintf(stderr, "orvane-xs-tool show: renderer backend %s\n", renderer->backendDescription().c_str());

    using Clock = std::chrono::steady_clock;
    // 1/fps seconds converted to the clock's tick; for example, 60 fps gives about 16.67 ms.
    const auto interval =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(fps > 0 ? 1 / fps : 0));
    const double cpuStartMs = processCpuMs();
    double presentTotalMs = 0.0;
    double presentMaxMs = 0.0;
    std::int64_t shown = 0;
    const Clock::time_point start = Clock::now();
    // The loop stops early if the window is closed, and shown then counts only the frames actually
    // presented.
    for (; shown < frames && !renderer->isClosed(); ++shown) {
        // Deadlines are taken from the start to avoid drift; if presenting runs late, sleep_until
        // returns at once and frames go out back to back until they catch up.
        std::this_thread::sleep_until(start + interval * shown);
        const Clock::time_point before = Clock::now();
        renderer->present(pictures[static_cast<std::size_t>(shown) % pictures.size()], header);
        const double presentMs = std::chrono::duration<double, std::milli>(Clock::now() - before).count();
        presentTotalMs += presentMs;
        presentMaxMs = std::max(presentMaxMs, presentMs);
    }
    // RUSAGE_SELF covers user and system time of every thread in the process during the loop.
    const double cpuMs = processCpuMs() - cpuStartMs;
    // Dividing by at least 1 means a window closed before the first counted frame reports zeros
    // rather than dividing by zero.
    const double count = static_cast<double>(std::max<std::int64_t>(shown, 1));
    std::printf(
        "{\"frames\":%lld,\"windowClosed\":%s,\"backend\":\"%s\",\"presentMs\":%.3f,\"presentMaxMs\":%.3f,"
        "\"cpuMsPerFrame\":%.3f}\n",
        static_cast<long long>(shown), renderer->isClosed() ? "true" : "false", backendName(renderer->backend()),
        presentTotalMs / count, presentMaxMs, cpuMs / count);
    return 0;
}

const ToolCommandRegistration registration(
    {"show",
     "--size WxH [-i IN.yuv [--format yuv422p10le|yuv444p10le] | --kind bars|ramp|zoneplate|text|noise|motion] "
     "[--frames N] [--fps N] [--backend auto|opengl|cpu]",
     runShow});

}  // namespace
}  // namespace vexlor::xs::tool
