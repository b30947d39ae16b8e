/*
 * Times the JPEG XS picture encoder on 1080p test patterns at 3 bits per pixel. It also times two
 * encoder kernels, the forward lift of one row and the GCLI computation, against their scalar
 * versions. encodePicture reads its thread count and a scalar switch from its two arguments and
 * sets the kernels through a CpuFeatureScope before the encoder is built. Beside wall time, it
 * reports CPU over every thread, measured with std::clock. For the two row benchmarks, argument 0
 * selects the scalar function and 1 the feature-selected kernel.
 */
#include "jpegxs/codec/forward_wavelet.h"
#include "jpegxs/codec/gcli.h"
#include "jpegxs/codec/picture_encoder.h"
#include "platform/cpu_features.h"
#include "test_pattern.h"

#include <benchmark/benchmark.h>

#include <ctime>
#include <vector>

namespace {

using namespace vexlor::xs;

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;

void encodePicture(benchmark::State& state, TestPatternKind kind) {
    const auto threads = static_cast<unsigned>(state.range(0));
    const std::vector<std::uint8_t> picture = makeTestPattern(kind, kWidth, kHeight, 0);
    JxsEncoderSettings settings;
    settings.width = kWidth;
    settings.height = kHeight;
    settings.codestreamBytes = jxsCodestreamBytesForBpp(kWidth, kHeight, 3, 1);
    settings.threadCount = threads;
    // A nonzero second argument means an empty feature mask, that is, the scalar kernels. The
    // scope is opened before the encoder is built and lasts through the loop.
    const CpuFeatureScope kernels(state.range(1) != 0 ? CpuFeatureMask{} : cpuFeatures());
    JxsPictureEncoder encoder(settings);
    const JxsPictureInput input = jxsPackedPicture(picture.data(), kWidth, kHeight, JxsChroma::yuv422);
    std::vector<std::uint8_t> out(encoder.codestreamBytes());
    // The CPU column counts the main thread only; this counts every thread of the encoder.
    const std::clock_t cpuStart = std::clock();
    for (auto _ : state) {
        encoder.encode(input, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    const double cpuMs = 1000.0 * static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    state.counters["allThreadsCpuMs"] = cpuMs / static_cast<double>(state.iterations());
}

void BM_EncodeText1080p3bpp(benchmark::State& state) { encodePicture(state, TestPatternKind::text); }
void BM_EncodeNoise1080p3bpp(benchmark::State& state) { encodePicture(state, TestPatternKind::noise); }
// Arguments: threads, scalar kernels (1) or vector ones (0).
BENCHMARK(BM_EncodeText1080p3bpp)
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_EncodeNoise1080p3bpp)
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The vector kernels against their scalar twins, on one 1920-sample row.
std::vector<std::int32_t> benchRow() {
    std::vector<std::int32_t> row(kWidth);
    // Multiplying by 7919 modulo 1024 scatters the values, and the scale and offset spread them
    // over -524288..523264. For i = 1: 7919 mod 1024 = 751, and 751·1024 − 524288 = 244736.
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<std::int32_t>((i * 7919) % 1024) * 1024 - 524288;
    return row;
}

void BM_LiftRow(benchmark::State& state) {
    const auto row = benchRow();
    std::vector<std::int32_t> low(kWidth), high(kWidth);
    const bool scalar = state.range(0) == 0;
    const JxsAnalysisKernels& kernels = jxsAnalysisKernels(cpuFeatures());
    for (auto _ : state) {
        if (scalar) {
            jxsForwardLiftRowScalar(row.data(), row.size(), low.data(), high.data());
        } else {
            kernels.liftRow(row.data(), row.size(), low.data(), high.data());
        }
        benchmark::DoNotOptimize(low.data());
    }
}
BENCHMARK(BM_LiftRow)->Arg(0)->Arg(1);

void BM_Gcli(benchmark::State& state) {
    std::vector<std::uint16_t> coefficients(kWidth);
    for (std::size_t i = 0; i < coefficients.size(); ++i) {
        // The product is taken in size_t, then shifted right by 20 and truncated to 16 bits. For i
        // = 1: 2654435761 >> 20 = 2531.
        coefficients[i] = static_cast<std::uint16_t>((i * 2654435761u) >> 20);
    }
    std::vector<std::uint8_t> gcli(kWidth / 4);
    const bool scalar = state.range(0) == 0;
    const JxsGcliKernel vector = jxsGcliKernel(cpuFeatures());
    for (auto _ : state) {
        if (scalar) {
            // gcli.size() sets the count, so 480 values come from the 1920 coefficients.
            jxsComputeGclisScalar(coefficients.data(), gcli.size(), gcli.data());
        } else {
            vector(coefficients.data(), gcli.size(), gcli.data());
        }
        benchmark::DoNotOptimize(gcli.data());
    }
}
BENCHMARK(BM_Gcli)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
