#pragma once

#include <cstdint>

#include "platform/cpu_features.h"
#include "platform/linux/x11_window_image.h"

namespace vexlor::xs {

// One row of the renderer's pixel program run on the CPU: BT.709 limited-range Y'CbCr samples to the
// R'G'B' levels of the window's own pixel format, with the program's float arithmetic step for step
// (the same constants, operations and order) and round-to-nearest-even into the window's levels.
struct PlanePixelRow {
    const std::uint8_t* luma = nullptr;  // `width` samples, 16-bit little-endian
    const std::uint8_t* blue = nullptr;  // Cb, one sample per pixel, or per pixel pair when halfChroma
    const std::uint8_t* red = nullptr;   // Cr, as Cb
    std::uint32_t width = 0;
    bool halfChroma = false;  // 4:2:2: pixel x takes chroma sample x / 2
    WindowPixelLayout layout;
    std::uint8_t* pixels = nullptr;  // `width` 32-bit little-endian pixels
};

// The row kernel in a scalar form and vector forms; every form gives the same bits.
struct PlanePixelKernels {
    void (*convertRow)(const PlanePixelRow& row);
    const char* name;  // "scalar", "avx2", "avx512"
};
inline constexpr CpuFeatureMask kPlanePixelAvx2Features{CpuFeature::avx2};
inline constexpr CpuFeatureMask kPlanePixelAvx512Features{CpuFeature::avx2, CpuFeature::avx512f};
// The fastest form `features` allows.
const PlanePixelKernels& planePixelKernels(CpuFeatureMask features);

}  // namespace vexlor::xs
