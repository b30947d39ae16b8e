#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/cpu_features.h"

namespace vexlor::xs {

// The forward transform's row kernels.
struct JxsAnalysisKernels {
    // n input samples of bitDepth bits (16-bit little-endian words with the value in the low bits, or single
    // bytes when bytesPerSample is 1) shifted to the transform's signed 20-bit working precision.
    void (*loadRow)(const std::uint8_t* samples, std::size_t n, unsigned bitDepth, unsigned bytesPerSample,
                    std::int32_t* out);
    // One forward 5/3 lifting step along a row: x[0..n) becomes ceil(n/2) low-pass values and floor(n/2)
    // high-pass values, with whole-sample symmetric extension at both ends. n >= 2.
    void (*liftRow)(const std::int32_t* x, std::size_t n, std::int32_t* low, std::int32_t* high);
    // The vertical steps on whole rows: odd[x] -= (even[x] + nextEven[x]) >> 1, then
    // even[x] += (highAbove[x] + high[x] + 2) >> 2.
    void (*verticalHigh)(std::int32_t* odd, const std::int32_t* even, const std::int32_t* nextEven, std::size_t width);
    void (*verticalLow)(std::int32_t* even, const std::int32_t* highAbove, const std::int32_t* high, std::size_t width);
    // Rounds finished coefficients to the codestream's 16-bit sign-magnitude form (8 fractional bits dropped,
    // never a negative zero) and zero-fills out[n..paddedCount).
    void (*toSignMagnitude)(const std::int32_t* v, std::size_t n, std::uint16_t* out, std::size_t paddedCount);
};

// What the vector forms need.
inline constexpr CpuFeatureMask kJxsAnalysisVectorFeatures{CpuFeature::avx2};
// The fastest forms `features` allows; CpuFeatureMask{} gives the plain loops.
const JxsAnalysisKernels& jxsAnalysisKernels(CpuFeatureMask features);

// The lifting step and the rounding written without any vector-friendly restructuring: the references
// every form of liftRow and toSignMagnitude is tested against.
void jxsForwardLiftRowScalar(const std::int32_t* x, std::size_t n, std::int32_t* low, std::int32_t* high);
void jxsToSignMagnitudeScalar(const std::int32_t* v, std::size_t n, std::uint16_t* out, std::size_t paddedCount);

// The vertical forward 5/3 step over a stream of rows, top to bottom. Rows are written straight into the
// lifter's own buffers (inputRow), and each finished pair of low and high rows is handed to the sink in
// order; the last low row of an odd-height column comes without a high row.
class JxsVerticalLifter {
public:
    // lowRowIndex counts output rows from 0; high is null when the column height is odd and this is its last row.
    using Sink = std::function<void(std::size_t lowRowIndex, const std::int32_t* low, const std::int32_t* high)>;

    JxsVerticalLifter() = default;
    // firstRow: the picture row the first input row is (even); output rows are numbered from firstRow / 2.
    void reset(const JxsAnalysisKernels& kernels, std::size_t widthSamples, std::size_t firstRow, Sink sink);
    std::int32_t* inputRow();  // where the next input row goes
    void commitRow();          // the row written to inputRow() is complete
    void finish();             // the column ends here (the picture's bottom edge)
    std::size_t rowsReceived() const { return received_; }
    std::size_t width() const { return width_; }

private:
    const JxsAnalysisKernels* kernels_ = nullptr;
    std::size_t width_ = 0;
    std::size_t received_ = 0;
    std::size_t emitted_ = 0;
    std::size_t firstOutputRow_ = 0;
    Sink sink_;
    std::vector<std::int32_t> storage_;
    std::int32_t* even_ = nullptr;
    std::int32_t* odd_ = nullptr;
    std::int32_t* previousHigh_ = nullptr;
    std::int32_t* next_ = nullptr;
};

}  // namespace vexlor::xs
