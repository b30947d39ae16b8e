#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/cpu_features.h"

namespace vexlor::xs {

// The reversible 5/3 synthesis, split into the row-level kernels that every picture-level driver
// (and the encoder's exactness tests) calls. All arithmetic is 32-bit with floor shifts.
struct JxsSynthesisKernels {
    // low[0..ceil(n/2)) and high[0..floor(n/2)) become out[0..n), n >= 2.
    void (*liftRow)(const std::int32_t* low, const std::int32_t* high, std::size_t n, std::int32_t* out);
    // Vertical even step on whole rows: row[x] -= (highAbove[x] + highBelow[x] + 2) >> 2.
    void (*liftEvenRow)(std::int32_t* row, const std::int32_t* highAbove, const std::int32_t* highBelow,
                        std::size_t width);
    // Vertical odd step: out[x] = high[x] + ((evenAbove[x] + evenBelow[x]) >> 1).
    void (*liftOddRow)(const std::int32_t* high, const std::int32_t* evenAbove, const std::int32_t* evenBelow,
                       std::int32_t* out, std::size_t width);
    // Band coefficients enter the transform scaled by 2^shift.
    void (*widenRow)(const std::int16_t* in, std::size_t width, unsigned shift, std::int32_t* out);
    // liftRow with band rows read straight from their 16-bit planes, each scaled by 2^shift on the way:
    // the high half only, or both halves.
    void (*liftRowBandHigh)(const std::int32_t* low, const std::int16_t* high, unsigned shift, std::size_t n,
                            std::int32_t* out);
    void (*liftRowBands)(const std::int16_t* low, const std::int16_t* high, unsigned shift, std::size_t n,
                         std::int32_t* out);
};

// What the vector forms need.
inline constexpr CpuFeatureMask kJxsSynthesisVectorFeatures{CpuFeature::avx2};
// The fastest forms `features` allows; CpuFeatureMask{} gives the plain loops, the reference every
// vector form must match exactly.
const JxsSynthesisKernels& jxsSynthesisKernels(CpuFeatureMask features);

}  // namespace vexlor::xs
