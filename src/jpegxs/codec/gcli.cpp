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

XS_BEGIN_AVX512_INTRINSICS

// Eight groups per step: each group's OR of magnitudes in a 64-bit lane, its bit length from the exponent of its
// exact float form, narrowed to a byte per group. The last step is masked to the line's own groups.
XS_TARGET_AVX512 void computeGclisAvx512(const std::uint16_t* c, std::size_t groupCount, std::uint8_t* gcli) {
    for (std::size_t g = 0; g < groupCount; g += 8) {
        const std::size_t count = std::min<std::size_t>(8, groupCount - g);
        const auto groupLanes = static_cast<__mmask8>((1u << count) - 1);
        const auto wordLanes = static_cast<__mmask32>((std::uint64_t{1} << (4 * count)) - 1);
        __m512i v = _mm512_and_si512(_mm512_maskz_loadu_epi16(wordLanes, c + 4 * g), _mm512_set1_epi16(0x7fff));
        v = _mm512_or_si512(v, _mm512_srli_epi64(v, 32));
        v = _mm512_or_si512(v, _mm512_srli_epi64(v, 16));
        v = _mm512_and_si512(v, _mm512_set1_epi64(0xffff));
        const __m512i exponent = _mm512_srli_epi32(_mm512_castps_si512(_mm512_cvtepi32_ps(v)), 23);
        const __m512i length = _mm512_maskz_sub_epi32(_mm512_test_epi32_mask(v, v), exponent, _mm512_set1_epi32(126));
        _mm_mask_storeu_epi8(gcli + g, groupLanes, _mm512_cvtepi64_epi8(length));
    }
}

// Sixty-four groups per step: a compare mask per GCLI value, counted; each significance group's maximum from
// three shifted maxima within its 64-bit lane. The last step reads only the line's own GCLIs.
XS_TARGET_AVX512 void analyseGclisAvx512(const std::uint8_t* gcli, std::size_t groupCount, std::uint8_t* sigMax,
                                         JxsBandLineHistogram& out) {
    out = JxsBandLineHistogram{};
    const std::size_t complete = groupCount / kJxsSignificanceGroup;
    for (std::size_t g = 0; g < groupCount; g += 64) {
        const std::size_t count = std::min<std::size_t>(64, groupCount - g);
        const __mmask64 present = count == 64 ? ~__mmask64{0} : (__mmask64{1} << count) - 1;
        const __m512i v = _mm512_maskz_loadu_epi8(present, gcli + g);
        for (unsigned m = 0; m < 16; ++m) {
            const __mmask64 equal = _mm512_mask_cmpeq_epi8_mask(present, v, _mm512_set1_epi8(static_cast<char>(m)));
            out.groupsWithGcli[m] += static_cast<std::uint32_t>(std::popcount(static_cast<std::uint64_t>(equal)));
        }
        __m512i maximum = _mm512_max_epu8(v, _mm512_srli_epi64(v, 32));
        maximum = _mm512_max_epu8(maximum, _mm512_srli_epi64(maximum, 16));
        maximum = _mm512_max_epu8(maximum, _mm512_srli_epi64(maximum, 8));
        const std::size_t groupsHere = (count + kJxsSignificanceGroup - 1) / kJxsSignificanceGroup;
        const auto lanes = static_cast<__mmask16>((1u << groupsHere) - 1);
        _mm_mask_storeu_epi8(sigMax + g / kJxsSignificanceGroup, lanes, _mm512_cvtepi64_epi8(maximum));
    }
    for (std::size_t s = 0; s < complete; ++s) ++out.significanceGroupsWithMax[sigMax[s]];
    const std::size_t tail = groupCount - complete * kJxsSignificanceGroup;
    if (tail > 0) {
        out.trailingGroups = static_cast<std::uint32_t>(tail);
        out.trailingMax = sigMax[complete];
    }
}

XS_END_AVX512_INTRINSICS

}  // namespace

JxsGcliKernel jxsGcliKernel(CpuFeatureMask features) {
    if (features.has(kAvx512Features)) return computeGclisAvx512;
    return features.has(kJxsGcliVectorFeatures) ? computeGclisAvx2 : jxsComputeGclisScalar;
}

JxsGcliAnalysisKernel jxsGcliAnalysisKernel(CpuFeatureMask features) {
    return features.has(kAvx512Features) ? analyseGclisAvx512 : jxsAnalyseGclis;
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
