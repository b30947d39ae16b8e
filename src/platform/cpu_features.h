#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace vexlor::xs {

// Instruction-set extensions beyond the build's x86-64-v2 baseline that some kernel has a form for.
enum class CpuFeature : std::uint32_t {
    sse41 = 1u << 0,
    avx2 = 1u << 1,
    bmi1 = 1u << 2,
    bmi2 = 1u << 3,
    lzcnt = 1u << 4,
    avx512f = 1u << 5,
    avx512bw = 1u << 6,
    avx512vl = 1u << 7,
    avx512dq = 1u << 8,
    avx512vbmi = 1u << 9,
    gfni = 1u << 10,
    avx512vbmi2 = 1u << 11,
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

// The AVX-512 subset the codec's and converters' widest forms are written for (as on every AVX-512 CPU since
// Ice Lake and Zen 4): 512-bit integer lanes of every width, byte permutes, byte compress and expand, and the
// Galois-field bit moves.
inline constexpr CpuFeatureMask kAvx512Features{CpuFeature::avx512f,  CpuFeature::avx512bw,   CpuFeature::avx512vl,
                                                CpuFeature::avx512dq, CpuFeature::avx512vbmi, CpuFeature::avx512vbmi2,
                                                CpuFeature::gfni,     CpuFeature::bmi2,       CpuFeature::lzcnt};

// What this CPU (and its operating system) runs, detected once per process.
CpuFeatureMask detectedCpuFeatures();

// A generation of kernel forms: what a kernel table chosen under CpuFeatureScope(features) runs.
struct CpuFeatureTier {
    std::string name;  // "avx512", "avx2" or "scalar" (every kernel in its plain form)
    CpuFeatureMask features;
};

// The tiers this CPU runs, widest first, "scalar" last: benchmarks compare them and tests hold every vector tier
// to the scalar one.
std::vector<CpuFeatureTier> cpuFeatureTiers();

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

// The function attribute of a kernel's widest form: everything kAvx512Features names, with the compiler's
// own loops vectorised 512 bits wide too (GCC otherwise keeps them at 256 bits).
#if defined(__clang__)
#define XS_TARGET_AVX512 \
    __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512vbmi,avx512vbmi2,gfni,bmi2,lzcnt")))
#else
#define XS_TARGET_AVX512 \
    __attribute__((      \
        target("avx512f,avx512bw,avx512vl,avx512dq,avx512vbmi,avx512vbmi2,gfni,bmi2,lzcnt,prefer-vector-width=512")))
#endif

// GCC 12's AVX-512 intrinsics start from deliberately undefined registers and then warn about them
// (-Wmaybe-uninitialized); kernels written with them sit between these two. Clang neither warns nor knows the name.
#if defined(__clang__)
#define XS_BEGIN_AVX512_INTRINSICS
#define XS_END_AVX512_INTRINSICS
#else
#define XS_BEGIN_AVX512_INTRINSICS \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmaybe-uninitialized\"")
#define XS_END_AVX512_INTRINSICS _Pragma("GCC diagnostic pop")
#endif
