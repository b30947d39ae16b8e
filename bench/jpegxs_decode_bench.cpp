/*
 * Times decoding of 1080p JPEG XS codestreams and two of the decoder's inner kernels. Two inputs
 * feed decodeLoop: a test vector read from the test data directory, and a synthetic picture made
 * by encoding NaturalField samples at 3 bits per pixel. Each is built once and held in a
 * function-local static. Each decode benchmark sets its kernels through a CpuFeatureScope and
 * takes its thread count from the first argument. The lift-row and line-data benchmarks run a
 * scalar kernel and a feature-selected one on fixed buffers, so the two can be compared.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <vector>

#include "jpegxs/codec/entropy_kernels.h"
#include "jpegxs/codec/inverse_wavelet.h"
#include "jpegxs/codec/jxs_decoder.h"
#include "jpegxs/codec/picture_encoder.h"
#include "platform/cpu_features.h"

namespace {

using namespace vexlor::xs;

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;

// An unreadable or empty file gives zero bytes. That case throws and names the vector, so a
// benchmark stops instead of timing an empty decode.
std::vector<std::uint8_t> readVector(const char* name) {
    std::ifstream input(std::string(XS_TEST_DATA_DIR) + "/jpegxs/" + name, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
    if (bytes.empty()) {
        throw std::runtime_error(std::string("missing test vector ") + name);
    }
    return bytes;
}

// 1/f noise (octaves of smoothly interpolated random grids) under a few soft-edged shapes: the spectrum
// and edge statistics of a photograph, without shipping one.
class NaturalField {
public:
    // Eight grids are made, with the cell halving each octave from 512 down to 4 samples. Each
    // grid is two cells larger than the picture in both directions, so at() can read the right and
    // lower neighbours of the last cell. For a width of 1920 and a cell of 512, that is 1920/512 =
    // 3 cells, plus 2, giving 5 columns. The shapes are drawn from the same generator after the
    // grids, with radius 30 to 280 and level -0.5 to 0.5.
    NaturalField(std::uint32_t seed, std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {
        std::mt19937 random(seed);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        for (unsigned octave = 0; octave < 8; ++octave) {
            const std::uint32_t cell = 512u >> octave;
            Grid grid{cell, width / cell + 2, height / cell + 2, {}};
            grid.values.resize(std::size_t{grid.columns} * grid.rows);
            for (double& value : grid.values) {
                value = unit(random) - 0.5;
            }
            grids_.push_back(std::move(grid));
        }
        for (int shape = 0; shape < 24; ++shape) {
            shapes_.push_back(
                {unit(random) * width, unit(random) * height, 30 + unit(random) * 250, unit(random) - 0.5});
        }
    }

    // The octaves are summed by bilinear interpolation with smoothstep weights. The amplitude
    // starts at 0.5 and shrinks by 0.62 each octave, so the coarse grids dominate. Each shape adds
    // its level through a logistic step of the distance from its rim, 1.5 samples wide: half the
    // level on the rim, nearly all of it inside, nearly none outside. Cell indices are not
    // checked, so x and y must be non-negative and inside the span given to the constructor.
    double at(double x, double y) const {
        double value = 0.0;
        double amplitude = 0.5;
        for (const Grid& grid : grids_) {
            const double gx = x / grid.cell, gy = y / grid.cell;
            const auto ix = static_cast<std::uint32_t>(gx), iy = static_cast<std::uint32_t>(gy);
            const double fx = smooth(gx - ix), fy = smooth(gy - iy);
            const auto v = [&](std::uint32_t cx, std::uint32_t cy) {
                return grid.values[std::size_t{cy} * grid.columns + cx];
            };
            const double top = v(ix, iy) * (1 - fx) + v(ix + 1, iy) * fx;
            const double bottom = v(ix, iy + 1) * (1 - fx) + v(ix + 1, iy + 1) * fx;
            value += amplitude * (top * (1 - fy) + bottom * fy);
            amplitude *= 0.62;
        }
        for (const Shape& shape : shapes_) {
            const double distance = std::hypot(x - shape.x, y - shape.y) - shape.radius;
            value += shape.level / (1.0 + std::exp(distance / 1.5));
        }
        return value;
    }

private:
    struct Grid {
        std::uint32_t cell;
        std::uint32_t columns;
        std::uint32_t rows;
        std::vector<double> values;
    };
    struct Shape {
        double x, y, radius, level;
    };
    // The smoothstep 3t² − 2t³ goes from 0 to 1 with zero slope at both ends, so the interpolated
    // noise has no creases at cell borders.
    static double smooth(double t) { return t * t * (3 - 2 * t); }

    std::uint32_t width_;
    std::uint32_t height_;
    std::vector<Grid> grids_;
    std::vector<Shape> shapes_;
};

// The planes are 10-bit 4:2:2 samples stored as little-endian 16-bit values: luma at full width,
// the two chroma planes at half width, each drawn from its own seeded field. Luma is 502 +
// 700·field plus Gaussian grain with a deviation of 2. For example, a field value of 0.5 gives 852
// before grain. Chroma is 512 + 260·field, read at twice its x so that it spans the luma width.
// Every sample is clamped to 64..940.
std::vector<std::uint8_t> naturalPicture1080p3bpp() {
    std::vector<std::uint8_t> planes[3];
    const NaturalField luma(1, kWidth, kHeight), blue(2, kWidth, kHeight), red(3, kWidth, kHeight);
    std::mt19937 grain(4);
    std::normal_distribution<double> noise(0.0, 2.0);
    for (int component = 0; component < 3; ++component) {
        const std::uint32_t width = component == 0 ? kWidth : kWidth / 2;
        planes[component].resize(std::size_t{width} * kHeight * 2);
        for (std::uint32_t y = 0; y < kHeight; ++y) {
            for (std::uint32_t x = 0; x < width; ++x) {
                const double sx = component == 0 ? x : 2.0 * x;
                const double level = component == 0 ? 502 + 700 * luma.at(sx, y) + noise(grain)
                                                    : 512 + 260 * (component == 1 ? blue : red).at(sx, y);
                const auto sample = static_cast<std::uint16_t>(std::clamp(level, 64.0, 940.0));
                planes[component][2 * (std::size_t{y} * width + x)] = static_cast<std::uint8_t>(sample);
                planes[component][2 * (std::size_t{y} * width + x) + 1] = static_cast<std::uint8_t>(sample >> 8);
            }
        }
    }
    JxsEncoderSettings settings;
    settings.width = kWidth;
    settings.height = kHeight;
    settings.codestreamBytes = jxsCodestreamBytesForBpp(kWidth, kHeight, 3, 1);
    JxsPictureEncoder encoder(settings);
    JxsPictureInput input;
    for (int component = 0; component < 3; ++component) {
        input.planes[component] = planes[component].data();
        input.strideBytes[component] = (component == 0 ? kWidth : kWidth / 2) * 2;
    }
    // The output buffer takes the encoder's own codestream size for 3 bpp, and the whole buffer is
    // returned as the codestream.
    std::vector<std::uint8_t> codestream(encoder.codestreamBytes());
    encoder.encode(input, codestream.data());
    return codestream;
}

const std::vector<std::uint8_t>& vector1080p() {
    static const std::vector<std::uint8_t> bytes = readVector("p18_422_1920x1080_default.jxs");
    return bytes;
}

const std::vector<std::uint8_t>& natural1080p() {
    static const std::vector<std::uint8_t> bytes = naturalPicture1080p3bpp();
    return bytes;
}

void decodeLoop(benchmark::State& state, const std::vector<std::uint8_t>& codestream, CpuFeatureMask kernelFeatures) {
    // The feature scope is opened before the decoder is built and stays open through the whole
    // loop.
    const CpuFeatureScope kernels(kernelFeatures);
    JxsDecoder decoder(JxsDecoderSettings{.threadCount = static_cast<unsigned>(state.range(0))});
    JxsPicture picture;
    // This untimed decode fills the picture. After it, every timed iteration decodes into that
    // same picture, and DoNotOptimize on its luma plane keeps the result live.
    decoder.decode(codestream, picture);
    for (auto _ : state) {
        decoder.decode(codestream, picture);
        benchmark::DoNotOptimize(picture.planes[0].data());
    }
}

void BM_DecodeVector1080p(benchmark::State& state) { decodeLoop(state, vector1080p(), cpuFeatures()); }
void BM_DecodeNatural1080p3bpp(benchmark::State& state) { decodeLoop(state, natural1080p(), cpuFeatures()); }
// An empty feature mask selects the scalar kernels. This variant runs on one thread only, as
// registered below.
void BM_DecodeVector1080pScalarKernels(benchmark::State& state) { decodeLoop(state, vector1080p(), CpuFeatureMask{}); }

BENCHMARK(BM_DecodeVector1080p)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_DecodeNatural1080p3bpp)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(BM_DecodeVector1080pScalarKernels)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// The low and high halves hold 960 constant samples each and are lifted into one 1920-sample row.
// Every buffer has 16 elements beyond what that row needs.
void liftRowLoop(benchmark::State& state, const JxsSynthesisKernels& kernels) {
    std::vector<std::int32_t> low(960 + 16, 1000), high(960 + 16, -77), out(1920 + 16);
    for (auto _ : state) {
        kernels.liftRow(low.data(), high.data(), 1920, out.data());
        benchmark::DoNotOptimize(out.data());
    }
}
void BM_LiftRow1920Scalar(benchmark::State& state) { liftRowLoop(state, jxsSynthesisKernels(CpuFeatureMask{})); }
void BM_LiftRow1920Fast(benchmark::State& state) { liftRowLoop(state, jxsSynthesisKernels(cpuFeatures())); }
BENCHMARK(BM_LiftRow1920Scalar);
BENCHMARK(BM_LiftRow1920Fast);

// Every third group, starting at group 0, gets a count of 7; the rest get 4. The 4096 bytes come
// from a fixed seed, so every run reads the same bits. The output takes 960 values, four for each
// of the 240 groups.
void lineDataLoop(benchmark::State& state, const JxsEntropyKernels& kernels) {
    // 240 groups, a third carrying 3 planes over T = 4, like a busy high band at 3 bpp.
    std::vector<std::uint8_t> counts(240 + kJxsCountPadding, 4), bits(4096);
    std::mt19937 random(9);
    for (std::size_t g = 0; g < 240; g += 3) {
        counts[g] = 7;
    }
    for (auto& byte : bits) {
        byte = static_cast<std::uint8_t>(random());
    }
    std::vector<std::int16_t> out(960);
    for (auto _ : state) {
        // The reader is rebuilt each iteration, so every pass decodes the same bits from their
        // start.
        JxsBitReader reader(bits.data(), bits.size());
        kernels.lineData[1][0](reader, counts.data(), 240, 4, out.data());
        benchmark::DoNotOptimize(out.data());
    }
}
void BM_LineData240Scalar(benchmark::State& state) { lineDataLoop(state, jxsEntropyKernels(CpuFeatureMask{})); }
void BM_LineData240Fast(benchmark::State& state) { lineDataLoop(state, jxsEntropyKernels(cpuFeatures())); }
BENCHMARK(BM_LineData240Scalar);
BENCHMARK(BM_LineData240Fast);

}  // namespace

BENCHMARK_MAIN();
