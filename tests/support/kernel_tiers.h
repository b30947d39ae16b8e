#pragma once

#include <vector>

#include "platform/cpu_features.h"

namespace vexlor::xs::test {

// Every vector tier this CPU runs (cpuFeatureTiers without "scalar"): a kernel's twin test holds each of them
// to the scalar form, so a CPU with AVX-512 still checks the AVX2 forms it would not choose.
inline std::vector<CpuFeatureTier> vectorKernelTiers() {
    std::vector<CpuFeatureTier> tiers = cpuFeatureTiers();
    tiers.pop_back();
    return tiers;
}

// The vector tiers whose features include `required`.
inline std::vector<CpuFeatureTier> vectorKernelTiers(CpuFeatureMask required) {
    std::vector<CpuFeatureTier> tiers;
    for (const CpuFeatureTier& tier : vectorKernelTiers()) {
        if (tier.features.has(required)) tiers.push_back(tier);
    }
    return tiers;
}

}  // namespace vexlor::xs::test
