/*
 * Detects the CPU's instruction-set extensions once per process and lets each thread narrow what
 * its kernel choices may use. detectedCpuFeatures caches what detect found, and cpuFeatures
 * intersects that with a thread-local allowance that CpuFeatureScope narrows and later restores.
 * cpuFeatureTiers lists the feature subsets that are compared against each other. On builds other
 * than x86-64 nothing is detected, which leaves only the scalar tier.
 */
#include "platform/cpu_features.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace vexlor::xs {
namespace {

CpuFeatureMask detect() {
    CpuFeatureMask features;
#if defined(__x86_64__)
    __builtin_cpu_init();
    // The compiler's checks include the operating system's consent to the AVX registers.
    const auto add = [&](bool present, CpuFeature feature) {
        if (present) features = features | CpuFeatureMask{feature};
    };
    add(__builtin_cpu_supports("sse4.1") != 0, CpuFeature::sse41);
    add(__builtin_cpu_supports("avx2") != 0, CpuFeature::avx2);
    add(__builtin_cpu_supports("bmi") != 0, CpuFeature::bmi1);
    add(__builtin_cpu_supports("bmi2") != 0, CpuFeature::bmi2);
    add(__builtin_cpu_supports("avx512f") != 0, CpuFeature::avx512f);
    add(__builtin_cpu_supports("avx512bw") != 0, CpuFeature::avx512bw);
    add(__builtin_cpu_supports("avx512vl") != 0, CpuFeature::avx512vl);
    add(__builtin_cpu_supports("avx512dq") != 0, CpuFeature::avx512dq);
    add(__builtin_cpu_supports("avx512vbmi") != 0, CpuFeature::avx512vbmi);
    add(__builtin_cpu_supports("avx512vbmi2") != 0, CpuFeature::avx512vbmi2);
    add(__builtin_cpu_supports("gfni") != 0, CpuFeature::gfni);
    // Not every compiler's feature test knows LZCNT; CPUID leaf 0x80000001 reports it in ECX bit 5.
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    add(__get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx) != 0 && (ecx & (1u << 5)) != 0, CpuFeature::lzcnt);
#endif
    return features;
}

// Together these cover every CpuFeature value, since bmi2, lzcnt and gfni come in through
// kAvx512Features. A thread with no scope therefore withholds nothing.
constexpr CpuFeatureMask kEveryFeature =
    CpuFeatureMask{CpuFeature::sse41, CpuFeature::avx2, CpuFeature::bmi1} | kAvx512Features;

thread_local CpuFeatureMask allowedFeatures = kEveryFeature;

}  // namespace

CpuFeatureMask detectedCpuFeatures() {
    static const CpuFeatureMask features = detect();
    return features;
}

std::vector<CpuFeatureTier> cpuFeatureTiers() {
    const CpuFeatureMask detected = detectedCpuFeatures();
    const CpuFeatureMask avx2Generation{CpuFeature::sse41, CpuFeature::avx2, CpuFeature::bmi1, CpuFeature::bmi2,
                                        CpuFeature::lzcnt};
    std::vector<CpuFeatureTier> tiers;
    // The avx512 tier keeps everything detected. The avx2 tier is cut to the avx2 generation, so
    // kernels chosen under it pick no AVX-512 form.
    if (detected.has(kAvx512Features)) tiers.push_back({"avx512", detected});
    if (detected.has({CpuFeature::avx2})) tiers.push_back({"avx2", detected & avx2Generation});
    tiers.push_back({"scalar", CpuFeatureMask{}});
    return tiers;
}

CpuFeatureMask cpuFeatures() { return detectedCpuFeatures() & allowedFeatures; }

CpuFeatureScope::CpuFeatureScope(CpuFeatureMask allowed) : previous_(allowedFeatures) {
    // Intersecting with the previous allowance means a nested scope can only narrow, never grant
    // again. The destructor restores the saved value, so scopes must end in reverse order of
    // creation.
    allowedFeatures = previous_ & allowed;
}

CpuFeatureScope::~CpuFeatureScope() { allowedFeatures = previous_; }

}  // namespace vexlor::xs
