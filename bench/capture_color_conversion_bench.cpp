// The capture's colour conversion of one desktop image: at its own size and downscaled from 4K, with the
// fastest kernels and with the scalar ones.
// The image is what a desktop capture delivers: 8-bit sRGB levels decoded to linear light, with
// flat areas, gradients and text-like detail.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "capture/capture_color_conversion.h"
#include "platform/cpu_features.h"

namespace vexlor::xs {
namespace {

// 8-bit sRGB levels in linear light, as the capture decodes the screen.
const std::vector<float>& srgbLevels() {
    static const std::vector<float> levels = srgbDecodeTable(8);
    return levels;
}

std::vector<float> desktopImage(std::uint32_t width, std::uint32_t height) {
    std::vector<float> rgba(std::size_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            float* texel = rgba.data() + (std::size_t{y} * width + x) * 4;
            const bool window = x > width / 8 && x < width * 5 / 8 && y > height / 6 && y < height * 4 / 6;
            const bool glyph = window && ((x / 3 + y / 5) % 7 == 0);
            const int red = glyph ? 20 : window ? 245 : static_cast<int>(40 + 150 * x / width);
            const int green = glyph ? 20 : window ? 245 : static_cast<int>(60 + 120 * y / height);
            const int blue = glyph ? 30 : window ? 240 : 140;
            texel[0] = srgbLevels()[static_cast<std::size_t>(red)];
            texel[1] = srgbLevels()[static_cast<std::size_t>(green)];
            texel[2] = srgbLevels()[static_cast<std::size_t>(blue)];
            texel[3] = 1.0F;
        }
    }
    return rgba;
}

void convertLoop(benchmark::State& state, CpuFeatureMask kernelFeatures) {
    const auto sourceWidth = static_cast<std::uint32_t>(state.range(0));
    const auto sourceHeight = sourceWidth * 9 / 16;
    const std::vector<float> image = desktopImage(sourceWidth, sourceHeight);
    const CpuFeatureScope kernels(kernelFeatures);
    CaptureGpuColor converter(sourceWidth, sourceHeight, 1920, 1080);
    for (auto _ : state) {
        benchmark::DoNotOptimize(converter.convertFrame(image));
    }
    state.SetItemsProcessed(state.iterations());
}
void convertDesktop(benchmark::State& state) { convertLoop(state, cpuFeatures()); }
void convertDesktopScalarKernels(benchmark::State& state) { convertLoop(state, CpuFeatureMask{}); }
// The screen's own 8-bit pixels, as the X11 capture delivers them: noise in every pixel, the worst case
// for a conversion that may reuse results for runs of one colour.
void convertPackedLoop(benchmark::State& state, CpuFeatureMask kernelFeatures) {
    const auto sourceWidth = static_cast<std::uint32_t>(state.range(0));
    const auto sourceHeight = sourceWidth * 9 / 16;
    const std::vector<float>& decode = srgbLevels();
    std::vector<std::uint8_t> pixels(std::size_t{sourceWidth} * sourceHeight * 4);
    std::uint32_t seed = 1;
    for (std::uint8_t& byte : pixels) {
        seed = seed * 1'103'515'245u + 12'345u;
        byte = static_cast<std::uint8_t>(seed >> 24);
    }
    const CpuFeatureScope kernels(kernelFeatures);
    CaptureGpuColor converter(sourceWidth, sourceHeight, 1920, 1080);
    const CaptureGpuColor::PackedImage image{pixels.data(), std::size_t{sourceWidth} * 4, 16, 8, 0, 8, decode};
    for (auto _ : state) {
        benchmark::DoNotOptimize(converter.convertFrame(image));
    }
    state.SetItemsProcessed(state.iterations());
}
void convertPackedNoise(benchmark::State& state) { convertPackedLoop(state, cpuFeatures()); }
void convertPackedNoiseScalarKernels(benchmark::State& state) { convertPackedLoop(state, CpuFeatureMask{}); }
BENCHMARK(convertPackedNoise)
    ->Arg(1920)
    ->Arg(3840)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(convertPackedNoiseScalarKernels)
    ->Arg(1920)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

BENCHMARK(convertDesktop)->Arg(1920)->Arg(3840)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(convertDesktopScalarKernels)->Arg(1920)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vexlor::xs

BENCHMARK_MAIN();
