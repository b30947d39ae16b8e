#pragma once

#include <cstddef>
#include <cstdint>

#include "jpegxs/codec/codestream_header.h"
#include "platform/cpu_features.h"

namespace vexlor::xs {

// Turns transform output into B-bit samples, written as 16-bit little-endian words.
struct JxsOutputScaling {
    JxsNonLinearity curve = JxsNonLinearity::linear;
    std::uint8_t waveletBits = 20;  // Bw
    std::uint8_t bitDepth = 10;     // B
    std::int32_t dcOffset = 0;
    std::uint32_t threshold1 = 0;
    std::uint32_t threshold2 = 0;
    std::uint8_t exponent = 0;

    static JxsOutputScaling fromHeader(const JxsMainHeader& header);
};

using JxsScaleRowKernel = void (*)(const JxsOutputScaling& scaling, const std::int32_t* in, std::size_t width,
                                   std::uint8_t* out);

// Plain per-sample form of every curve, the reference for the vector form.
void jxsScaleRowScalar(const JxsOutputScaling& scaling, const std::int32_t* in, std::size_t width, std::uint8_t* out);
// What the vector form (linear curves with Bw <= 20) needs.
inline constexpr CpuFeatureMask kJxsScalingVectorFeatures{CpuFeature::avx2};
// The fastest form `features` allows for the given curve; CpuFeatureMask{} gives jxsScaleRowScalar.
JxsScaleRowKernel jxsScaleRowKernel(const JxsOutputScaling& scaling, CpuFeatureMask features);

}  // namespace vexlor::xs
