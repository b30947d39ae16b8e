#include "jpegxs/codec/gcli.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace vexlor::xs {
namespace {

inline std::uint8_t groupGcli(const std::uint16_t* c) {
    std::uint64_t packed;
    std::memcpy(&packed, c, sizeof packed);
    packed &= 0x7fff7fff7fff7fffULL;
    packed |= packed >> 32;
    packed |= packed >> 16;
    return static_cast<std::uint8_t>(std::bit_width(static_cast<std::uint16_t>(packed)));
}

#define XS_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

// Four groups' OR of magnitudes, one per 64-bit lane.
XS_AVX2_INLINE __m256i orGroupsAvx2(const std::uint16_t* p) {
    __m256i v = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), _mm256_set1_epi16(0x7fff));
    v = _mm256_or_si256(v, _mm256_srli_epi64(v, 32));
    v = _mm256_or_si256(v, _mm256_srli_epi64(v, 16));
    return _mm256_and_si256(v, _mm256_set1_epi64x(0xffff));
}

// Bit length of eight 32-bit lanes below 2^24, from the exponent of their exact float form.
XS_AVX2_INLINE __m256i bitLengthAvx2(__m256i v) {
    const __m256i exponent = _mm256_srli_epi32(_mm256_castps_si256(_mm256_cvtepi32_ps(v)), 23);
    const __m256i length = _mm256_sub_epi32(exponent, _mm256_set1_epi32(126));
    return _mm256_and_si256(length, _mm256_cmpgt_epi32(v, _mm256_setzero_si256()));
}

// Sixteen groups per step: gather the groups' ORs as 32-bit lanes in order, then take their bit lengths.
__attribute__((target("avx2"))) void computeGclisAvx2(const std::uint16_t* c, std::size_t groupCount,
                                                      std::uint8_t* gcli) {
    const __m256i order = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    std::size_t g = 0;
    for (; g + 16 <= groupCount; g += 16) {
        const __m256i a = orGroupsAvx2(c + 4 * g);
        const __m256i b = orGroupsAvx2(c + 4 * g + 16);
        const __m256i d = orGroupsAvx2(c + 4 * g + 32);
        const __m256i e = orGroupsAvx2(c + 4 * g + 48);
        // Lanes a0 b0 a1 b1 | a2 b2 a3 b3, permuted to a0 a1 a2 a3 b0 b1 b2 b3.
        const __m256i ab = _mm256_permutevar8x32_epi32(_mm256_or_si256(a, _mm256_slli_epi64(b, 32)), order);
        const __m256i de = _mm256_permutevar8x32_epi32(_mm256_or_si256(d, _mm256_slli_epi64(e, 32)), order);
        const __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(bitLengthAvx2(ab), bitLengthAvx2(de)), 0xd8);
        const __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(gcli + g), bytes);
    }
    for (; g < groupCount; ++g) gcli[g] = groupGcli(c + 4 * g);
}

}  // namespace

JxsGcliKernel jxsGcliKernel(CpuFeatureMask features) {
    return features.has(kJxsGcliVectorFeatures) ? computeGclisAvx2 : jxsComputeGclisScalar;
}

void jxsComputeGclisScalar(const std::uint16_t* coefficients, std::size_t groupCount, std::uint8_t* gcli) {
    for (std::size_t g = 0; g < groupCount; ++g) gcli[g] = groupGcli(coefficients + 4 * g);
}

void jxsAnalyseGclis(const std::uint8_t* gcli, std::size_t groupCount, std::uint8_t* sigMax,
                     JxsBandLineHistogram& out) {
    out = JxsBandLineHistogram{};
    // Two sub-histograms keep consecutive increments of the same bin from waiting on each other.
    std::array<std::uint32_t, 16> second{};
    std::size_t g = 0;
    for (; g + 2 <= groupCount; g += 2) {
        ++out.groupsWithGcli[gcli[g]];
        ++second[gcli[g + 1]];
    }
    if (g < groupCount) ++out.groupsWithGcli[gcli[g]];
    for (std::size_t m = 0; m < 16; ++m) out.groupsWithGcli[m] += second[m];

    const std::size_t complete = groupCount / kJxsSignificanceGroup;
    for (std::size_t s = 0; s < complete; ++s) {
        const std::uint8_t* p = gcli + s * kJxsSignificanceGroup;
        std::uint8_t m = p[0];
        for (std::size_t i = 1; i < kJxsSignificanceGroup; ++i) m = std::max(m, p[i]);
        sigMax[s] = m;
        ++out.significanceGroupsWithMax[m];
    }
    const std::size_t tail = groupCount - complete * kJxsSignificanceGroup;
    if (tail > 0) {
        std::uint8_t m = 0;
        for (std::size_t i = 0; i < tail; ++i) m = std::max(m, gcli[complete * kJxsSignificanceGroup + i]);
        sigMax[complete] = m;
        out.trailingGroups = static_cast<std::uint32_t>(tail);
        out.trailingMax = m;
    }
}

}  // namespace vexlor::xs
