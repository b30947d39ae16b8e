#pragma once

#include <cstddef>
#include <cstdint>

#include "jpegxs/codec/codestream_header.h"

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
// The fastest form this CPU runs for the given curve.
JxsScaleRowKernel jxsFastScaleRowKernel(const JxsOutputScaling& scaling);

}  // namespace vexlor::xs
