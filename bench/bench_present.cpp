// Presentation cost of one 1080p picture on each backend: plane upload, draw and buffer swap with
// OpenGL; conversion and the shared-memory put on the CPU. On a private Xvfb at depth 30 so the figure
// does not depend on whatever desktop the benchmark runs under. The CPU column counts every thread of
// the process, which includes a software rasteriser's workers and the CPU backend's pool;
// serverCpuMs is what the X server spent per picture taking it in.
// The pixel program's row kernels on their own: every form over one 1080p picture on one thread.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "jpegxs/jpegxs_decoder.h"
#include "jpegxs/jpegxs_encoder.h"
#include "platform/cpu_features.h"
#include "present/cpu_pixel_program.h"
#include "present/plane_renderer.h"
#include "test_pattern.h"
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

// User and system time of a process in ms, from /proc.
double processCpuMs(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t end = text.rfind(')');
    if (end == std::string::npos) {
        return 0.0;
    }
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    double ticks = 0.0;
    // After the name: state is field 3, utime and stime are fields 14 and 15.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index >= 14) {
            ticks += std::stod(field);
        }
    }
    return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void presentLoop(benchmark::State& state, PlaneRendererBackend backend) {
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
    double serverMs = 0.0;
    {
        auto renderer = PlaneRenderer::create("bench", {}, backend);
        renderer->present(pictures[0], header);  // window, context and a cold shader compile
        state.SetLabel(renderer->backendDescription());
        std::size_t index = 0;
        const double serverStartMs = processCpuMs(server->pid());
        for (auto _ : state) {
            renderer->present(pictures[index], header);
            index ^= 1;
        }
        serverMs = processCpuMs(server->pid()) - serverStartMs;
    }
    state.counters["serverCpuMs"] = serverMs / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
}
void presentOpenGl1080p(benchmark::State& state) { presentLoop(state, PlaneRendererBackend::openGl); }
void presentCpu1080p(benchmark::State& state) { presentLoop(state, PlaneRendererBackend::cpu); }
// As a CPU without AVX-512 runs it.
void presentCpuAvx21080p(benchmark::State& state) {
    const CpuFeatureScope avx2(kPlanePixelAvx2Features);
    presentLoop(state, PlaneRendererBackend::cpu);
}
BENCHMARK(presentOpenGl1080p)
    ->Arg(422)
    ->Arg(444)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->MinTime(3.0);
BENCHMARK(presentCpu1080p)
    ->Arg(422)
    ->Arg(444)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->MinTime(3.0);
BENCHMARK(presentCpuAvx21080p)
    ->Arg(422)
    ->Arg(444)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->MinTime(3.0);

// The receiver's work per 1080p frame as `receive` does it on one thread: decode the access unit, then
// (argument 1) present the picture on the CPU backend. Decoding is timed on its own, so the counters show
// what presenting costs the decoder through the caches and the X server besides its own time.
void receiveFrame1080p(benchmark::State& state) {
    const bool present = state.range(0) == 1;
    auto server = test::XvfbServer::start(30, 1920, 1080);
    if (!server) {
        state.SkipWithError("Xvfb could not be started");
        return;
    }
    setenv("DISPLAY", server->display().c_str(), 1);
    std::vector<std::vector<std::uint8_t>> accessUnits;
    {
        // 3 bits per pixel at 60 fps, the link's stream; the encoder's workers go back before decoding.
        auto encoder = JpegXsEncoder::create(1920, 1080, 60, 1, 1920ull * 1080 * 3 * 60);
        for (std::uint64_t index = 0; index < 8; ++index) {
            accessUnits.push_back(encoder->encode(makeTestPattern(TestPatternKind::motion, 1920, 1080, index), 0));
        }
    }
    const VxlfFrameHeader header = test::validFrameHeaderFor(1920, 1080, true);
    auto decoder = JpegXsDecoder::create();
    decoder->reserve(1920, 1080, "yuv422p10le", {.planes = true});
    auto renderer = PlaneRenderer::create("bench", {}, PlaneRendererBackend::cpu);
    renderer->present(decoder->decode(accessUnits[0], {.planes = true}, &header).picture, header);
    using Clock = std::chrono::steady_clock;
    Clock::duration decodeTime{};
    Clock::duration decodeMax{};
    std::size_t index = 0;
    for (auto _ : state) {
        const auto started = Clock::now();
        const JpegXsDecodeResult decoded = decoder->decode(accessUnits[index], {.planes = true}, &header);
        const auto decoding = Clock::now() - started;
        decodeTime += decoding;
        decodeMax = std::max(decodeMax, decoding);
        if (present) {
            renderer->present(decoded.picture, header);
        }
        index = (index + 1) % accessUnits.size();
    }
    const auto ms = [](Clock::duration duration) {
        return std::chrono::duration<double, std::milli>(duration).count();
    };
    state.counters["decodeMs"] = ms(decodeTime) / static_cast<double>(state.iterations());
    state.counters["decodeMaxMs"] = ms(decodeMax);
    state.SetLabel(present ? renderer->backendDescription() : "decode only");
}
BENCHMARK(receiveFrame1080p)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->MinTime(3.0);

void pixelProgramLoop(benchmark::State& state, CpuFeatureMask features) {
    const bool is422 = state.range(0) == 422;
    const DecodedPicture picture = gradientPicture(1920, 1080, is422, 7);
    std::vector<std::uint8_t> pixels(std::size_t{1920} * 1080 * 4);
    const PlanePixelKernels& kernels = planePixelKernels(features);
    state.SetLabel(kernels.name);
    for (auto _ : state) {
        for (std::size_t row = 0; row < 1080; ++row) {
            PlanePixelRow pixelRow;
            pixelRow.luma = picture.planes[0].data() + row * static_cast<std::size_t>(picture.planeStride[0]);
            pixelRow.blue = picture.planes[1].data() + row * static_cast<std::size_t>(picture.planeStride[1]);
            pixelRow.red = picture.planes[2].data() + row * static_cast<std::size_t>(picture.planeStride[2]);
            pixelRow.width = 1920;
            pixelRow.halfChroma = is422;
            pixelRow.layout = {20, 10, 0, 10, 0};
            pixelRow.pixels = pixels.data() + row * 1920 * 4;
            kernels.convertRow(pixelRow);
        }
        benchmark::DoNotOptimize(pixels.data());
    }
    state.SetItemsProcessed(state.iterations());
}
void pixelProgram1080pAvx512(benchmark::State& state) { pixelProgramLoop(state, kPlanePixelAvx512Features); }
void pixelProgram1080pAvx2(benchmark::State& state) { pixelProgramLoop(state, kPlanePixelAvx2Features); }
void pixelProgram1080pScalar(benchmark::State& state) { pixelProgramLoop(state, CpuFeatureMask{}); }
BENCHMARK(pixelProgram1080pAvx512)->Arg(422)->Arg(444)->Unit(benchmark::kMillisecond);
BENCHMARK(pixelProgram1080pAvx2)->Arg(422)->Arg(444)->Unit(benchmark::kMillisecond);
BENCHMARK(pixelProgram1080pScalar)->Arg(422)->Arg(444)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vexlor::xs

BENCHMARK_MAIN();
