#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/cpu_features.h"

namespace vexlor::xs {

inline constexpr std::size_t kJxsGroupSize = 4;          // coefficients per code group
inline constexpr std::size_t kJxsSignificanceGroup = 8;  // code groups per significance group

// Bit-plane count (GCLI) of each 4-coefficient group of 16-bit sign-magnitude coefficients. Reads
// 4 * groupCount coefficients (callers pad lines with zeros).
using JxsGcliKernel = void (*)(const std::uint16_t* coefficients, std::size_t groupCount, std::uint8_t* gcli);
void jxsComputeGclisScalar(const std::uint16_t* coefficients, std::size_t groupCount, std::uint8_t* gcli);
// What the vector form needs.
inline constexpr CpuFeatureMask kJxsGcliVectorFeatures{CpuFeature::avx2};
// The fastest form `features` allows (kAvx512Features for the widest); CpuFeatureMask{} gives
// jxsComputeGclisScalar.
JxsGcliKernel jxsGcliKernel(CpuFeatureMask features);

// Everything the rate control needs about one band line: how many groups have each GCLI, how many complete
// significance groups have each maximum, and the size and maximum of a trailing partial significance group.
struct JxsBandLineHistogram {
    std::array<std::uint32_t, 16> groupsWithGcli{};
    std::array<std::uint32_t, 16> significanceGroupsWithMax{};
    std::uint32_t trailingGroups = 0;
    std::uint8_t trailingMax = 0;
};

// Fills sigMax (one byte per significance group) and the histogram from a line's GCLIs.
using JxsGcliAnalysisKernel = void (*)(const std::uint8_t* gcli, std::size_t groupCount, std::uint8_t* sigMax,
                                       JxsBandLineHistogram& out);
void jxsAnalyseGclis(const std::uint8_t* gcli, std::size_t groupCount, std::uint8_t* sigMax, JxsBandLineHistogram& out);
// The fastest form `features` allows (kAvx512Features for the vector one); CpuFeatureMask{} gives jxsAnalyseGclis.
JxsGcliAnalysisKernel jxsGcliAnalysisKernel(CpuFeatureMask features);

}  // namespace vexlor::xs
