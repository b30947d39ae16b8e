#pragma once

#include <cstddef>
#include <cstdint>

#include "jpegxs/codec/bit_reader.h"
#include "platform/cpu_features.h"

namespace vexlor::xs {

// Bytes readable after the last count of a line, so kernels may scan counts in whole vectors.
inline constexpr std::size_t kJxsCountPadding = 16;

// Decodes the data sub-packet content of one band line: for every code group with M > T its bit planes
// (and, with inline signs, its 4 sign bits), dequantized into out[0 .. 4 * groups). Groups with M <= T
// become zeros. With separate signs the values stay non-negative until applyJxsSigns.
using JxsLineDataKernel = void (*)(JxsBitReader& reader, const std::uint8_t* counts, std::size_t groups,
                                   unsigned truncation, std::int16_t* out);

// Decodes the bit-plane counts of one band line coded without prediction: M = T + unary code per group,
// or M = T without a code for the groups of an insignificant significance group (flags may be null when
// the line has no significance flags). Returns the largest M.
using JxsLineCountsKernel = unsigned (*)(JxsBitReader& reader, std::uint8_t* counts, std::size_t groups,
                                         unsigned truncation, const std::uint8_t* insignificant,
                                         unsigned significanceGroup);

struct JxsEntropyKernels {
    JxsLineDataKernel lineData[2][2];  // [inline signs][uniform quantizer]
    JxsLineCountsKernel lineCounts;
};

// What the vector forms need: bit-plane gathering with BMI2 for lineData, LZCNT for lineCounts.
inline constexpr CpuFeatureMask kJxsLineDataVectorFeatures{CpuFeature::bmi2, CpuFeature::sse41};
inline constexpr CpuFeatureMask kJxsLineCountsVectorFeatures{CpuFeature::lzcnt, CpuFeature::bmi1, CpuFeature::bmi2};
// The widest forms need kAvx512Features: byte permutes, compresses and GFNI bit moves.
// The fastest forms `features` allows, each kernel chosen on its own; CpuFeatureMask{} gives the plain
// bit-by-bit forms, the reference for the fast ones.
JxsEntropyKernels jxsEntropyKernels(CpuFeatureMask features);

// The sign sub-packet of one band line: one bit per non-zero value, 1 = negative.
void applyJxsSigns(JxsBitReader& reader, std::int16_t* values, std::size_t positions);

}  // namespace vexlor::xs
