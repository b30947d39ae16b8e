#pragma once

#include <cstdint>
#include <initializer_list>

namespace vexlor::xs {

// Instruction-set extensions beyond the build's x86-64-v2 baseline that some kernel has a form for.
enum class CpuFeature : std::uint32_t {
    sse41 = 1u << 0,
    avx2 = 1u << 1,
    bmi1 = 1u << 2,
    bmi2 = 1u << 3,
    lzcnt = 1u << 4,
    avx512f = 1u << 5,
};

// A set of CPU features: what a CPU runs, or what a kernel's vector form needs.
class CpuFeatureMask {
public:
    constexpr CpuFeatureMask() = default;
    constexpr CpuFeatureMask(std::initializer_list<CpuFeature> features) {
        for (const CpuFeature feature : features) bits_ |= static_cast<std::uint32_t>(feature);
    }

    // True when every feature of `required` is in this set (always for the empty set).
    constexpr bool has(CpuFeatureMask required) const { return (bits_ & required.bits_) == required.bits_; }
    constexpr bool empty() const { return bits_ == 0; }
    constexpr CpuFeatureMask operator&(CpuFeatureMask other) const { return fromBits(bits_ & other.bits_); }
    constexpr CpuFeatureMask operator|(CpuFeatureMask other) const { return fromBits(bits_ | other.bits_); }
    constexpr bool operator==(const CpuFeatureMask&) const = default;

private:
    static constexpr CpuFeatureMask fromBits(std::uint32_t bits) {
        CpuFeatureMask mask;
        mask.bits_ = bits;
        return mask;
    }
    std::uint32_t bits_ = 0;
};

// What this CPU (and its operating system) runs, detected once per process.
CpuFeatureMask detectedCpuFeatures();

// What kernels chosen now on this thread may use: the detected features, less what a CpuFeatureScope on
// this thread withholds. Codecs and conversions read it once, when they choose their kernel tables.
CpuFeatureMask cpuFeatures();

// While it lives, cpuFeatures() on this thread reports at most `allowed` (CpuFeatureMask{} forces every
// kernel chosen meanwhile to its scalar form): tests and benchmarks compare the paths end to end.
class CpuFeatureScope {
public:
    explicit CpuFeatureScope(CpuFeatureMask allowed);
    ~CpuFeatureScope();
    CpuFeatureScope(const CpuFeatureScope&) = delete;
    CpuFeatureScope& operator=(const CpuFeatureScope&) = delete;

private:
    CpuFeatureMask previous_;
};

}  // namespace vexlor::xs
