// Presentation cost of one 1080p picture: plane upload, draw and buffer swap, on a private Xvfb at
// depth 30 so the figure does not depend on whatever desktop the benchmark runs under. The CPU
// column counts every thread of the process, which includes a software rasteriser's workers.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "present/plane_renderer.h"
#include "wire/wire_test_frames.h"
#include "xvfb_server.h"

namespace vexlor::xs {
namespace {

DecodedPicture gradientPicture(int width, int height, bool is422, int phase) {
    DecodedPicture picture;
    picture.width = width;
    picture.height = height;
    picture.pixelFormat = is422 ? "yuv422p10le" : "yuv444p10le";
    picture.planeCount = 3;
    for (int plane = 0; plane < 3; ++plane) {
        const int planeWidth = plane > 0 && is422 ? (width + 1) / 2 : width;
        picture.planeWidth[plane] = planeWidth;
        picture.planeHeight[plane] = height;
        picture.planeStride[plane] = planeWidth * 2;
        auto& bytes = picture.planes[plane];
        bytes.resize(static_cast<std::size_t>(planeWidth) * height * 2);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < planeWidth; ++x) {
                const int value = plane == 0 ? 64 + (x + y + phase) % 877 : 64 + (x * 3 + phase) % 897;
                const std::size_t at = (static_cast<std::size_t>(y) * planeWidth + x) * 2;
                bytes[at] = static_cast<std::uint8_t>(value & 0xFF);
                bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
            }
        }
    }
    return picture;
}

void presentPicture1080p(benchmark::State& state) {
    const bool is422 = state.range(0) == 422;
    auto server = test::XvfbServer::start(30, 1920, 1080);
    if (!server) {
        state.SkipWithError("Xvfb could not be started");
        return;
    }
    setenv("DISPLAY", server->display().c_str(), 1);
    // Two different pictures in turn, so every present uploads new samples.
    const DecodedPicture pictures[2] = {gradientPicture(1920, 1080, is422, 0), gradientPicture(1920, 1080, is422, 101)};
    const VxlfFrameHeader header = test::validFrameHeaderFor(1920, 1080, is422);
    {
        auto renderer = PlaneRenderer::create("bench", {});
        renderer->present(pictures[0], header);  // window, context and a cold shader compile
        std::size_t index = 0;
        for (auto _ : state) {
            renderer->present(pictures[index], header);
            index ^= 1;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(presentPicture1080p)
    ->Arg(422)
    ->Arg(444)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->MinTime(3.0);

}  // namespace
}  // namespace vexlor::xs

BENCHMARK_MAIN();
