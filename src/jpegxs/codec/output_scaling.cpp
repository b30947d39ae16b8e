/*
 * Converts rows of 32-bit synthesis output into B-bit samples, stored as 16-bit little-endian
 * words. scaleOne first shifts each value up by half the Bw-bit range, then applies the header's
 * curve: linear, quadratic, or the extended piecewise form. jxsScaleRowScalar applies scaleOne to
 * a row. On x86-64, jxsScaleRowKernel picks an AVX-512 or AVX2 row form for linear curves with Bw
 * <= 20, and otherwise returns the scalar loop. fromHeader copies the curve parameters, taking B
 * from the first component.
 */
#include "jpegxs/codec/output_scaling.h"

#include <immintrin.h>
#include <algorithm>

namespace vexlor::xs {
namespace {

// Low byte first; callers clamp values to [0, 2^B - 1] first, so 16 bits hold them.
void storeSample(std::uint8_t* out, std::size_t index, std::int64_t value) {
    out[2 * index] = static_cast<std::uint8_t>(value);
    out[2 * index + 1] = static_cast<std::uint8_t>(value >> 8);
}

std::int64_t clampTo(std::int64_t value, std::int64_t low, std::int64_t high) { return std::clamp(value, low, high); }

// Linear example with Bw = 20 and B = 10: the shift is 10 and add is 524288 + 512 = 524800. Input
// 0 gives 524800 >> 10 = 512, mid-range, and any input below -524800 clamps to 0.
std::int64_t scaleOne(const JxsOutputScaling& s, std::int32_t input) {
    const int bw = s.waveletBits;
    const int b = s.bitDepth;
    const std::int64_t maxSample = (std::int64_t{1} << b) - 1;
    std::int64_t v = std::int64_t{input} + (std::int64_t{1} << (bw - 1));
    switch (s.curve) {
        case JxsNonLinearity::linear: {
            // 32-bit wrapping like the vector form; only a hostile codestream ever reaches the wrap.
            const int shift = bw - b;
            const std::uint32_t add = (1u << (bw - 1)) + ((1u << shift) >> 1);
            const auto sum = static_cast<std::int32_t>(static_cast<std::uint32_t>(input) + add);
            return clampTo(sum >> shift, 0, maxSample);
        }
        case JxsNonLinearity::quadratic: {
            // v is clamped to [0, 2^Bw - 1], and its square fits 64 bits. With Bw = 20 and B = 10,
            // the shift is 30, so v = 2^19 gives 2^38 >> 30 = 256 before dcOffset.
            v = clampTo(v, 0, (std::int64_t{1} << bw) - 1);
            const int shift = 2 * bw - b;
            v = (v * v + ((std::int64_t{1} << shift) >> 1)) >> shift;
            return clampTo(v + s.dcOffset, 0, maxSample);
        }
        case JxsNonLinearity::extended: {
            // epsilon = Bw - exponent. half and quarter are rounding terms 2^(epsilon-1) and
            // 2^(2*epsilon-2), set to 0 when epsilon is too small for them. Below threshold1 and
            // from threshold2 up, the value is quadratic in the clamped distance d from the
            // threshold; between them it is linear, v << epsilon.
            const int epsilon = bw - s.exponent;
            const std::int64_t limit = (std::int64_t{1} << bw) - 1;
            const std::int64_t half = epsilon > 0 ? std::int64_t{1} << (epsilon - 1) : 0;
            const std::int64_t t1 = s.threshold1;
            const std::int64_t t2 = s.threshold2;
            const std::int64_t quarter = 2 * epsilon >= 2 ? std::int64_t{1} << (2 * epsilon - 2) : 0;
            if (v < t1) {
                const std::int64_t d = clampTo(t1 + half - v, 0, limit);
                v = t1 * t1 + (t1 << epsilon) + quarter - d * d;
            } else if (v < t2) {
                v = (v << epsilon) + t1 * t1;
            } else {
                const std::int64_t d = clampTo(v - (t2 - half), 0, limit);
                v = t1 * t1 + (t2 << epsilon) - quarter + d * d;
            }
            const int shift = 2 * bw - b;
            v = (v + ((std::int64_t{1} << shift) >> 1)) >> shift;
            return clampTo(v, 0, maxSample);
        }
    }
    // Reached only for a curve value outside the three cases, which yields sample 0.
    return 0;
}

#if defined(__x86_64__)
// Sixteen samples per step as two vectors of eight, with the same add, arithmetic shift and clamp
// as the scalar linear case; the leftover samples go through the scalar loop.
__attribute__((target("avx2"))) void scaleLinearAvx2(const JxsOutputScaling& s, const std::int32_t* in,
                                                     std::size_t width, std::uint8_t* out) {
    const int shift = s.waveletBits - s.bitDepth;
    const __m256i add = _mm256_set1_epi32((1 << (s.waveletBits - 1)) + ((1 << shift) >> 1));
    const __m128i count = _mm_cvtsi32_si128(shift);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i maxSample = _mm256_set1_epi32((1 << s.bitDepth) - 1);
    std::size_t x = 0;
    for (; x + 16 <= width; x += 16) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + x));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + x + 8));
        a = _mm256_min_epi32(_mm256_max_epi32(_mm256_sra_epi32(_mm256_add_epi32(a, add), count), zero), maxSample);
        b = _mm256_min_epi32(_mm256_max_epi32(_mm256_sra_epi32(_mm256_add_epi32(b, add), count), zero), maxSample);
        // packus works within 128-bit lanes, so the result holds a0-3 b0-3 a4-7 b4-7. Permuting
        // the 64-bit blocks in order 0, 2, 1, 3 puts the 16 samples back in sequence.
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * x), packed);
    }
    jxsScaleRowScalar(s, in + x, width - x, out + 2 * x);
}

XS_BEGIN_AVX512_INTRINSICS
XS_TARGET_AVX512 inline __m512i linearSamples(__m512i value, __m512i add, __m128i count, __m512i maxSample) {
    return _mm512_min_epi32(
        _mm512_max_epi32(_mm512_sra_epi32(_mm512_add_epi32(value, add), count), _mm512_setzero_si512()), maxSample);
}

XS_TARGET_AVX512 void scaleLinearAvx512(const JxsOutputScaling& s, const std::int32_t* in, std::size_t width,
                                        std::uint8_t* out) {
    const int shift = s.waveletBits - s.bitDepth;
    const __m512i add = _mm512_set1_epi32((1 << (s.waveletBits - 1)) + ((1 << shift) >> 1));
    const __m128i count = _mm_cvtsi32_si128(shift);
    const __m512i maxSample = _mm512_set1_epi32((1 << s.bitDepth) - 1);
    // packus interleaves the 128-bit blocks of its sources; this order puts the 32 samples back in sequence.
    const __m512i order = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
    std::size_t x = 0;
    for (; x + 32 <= width; x += 32) {
        const __m512i a = linearSamples(_mm512_loadu_si512(in + x), add, count, maxSample);
        const __m512i b = linearSamples(_mm512_loadu_si512(in + x + 16), add, count, maxSample);
        _mm512_storeu_si512(out + 2 * x, _mm512_permutexvar_epi64(order, _mm512_packus_epi32(a, b)));
    }
    // At most 31 samples remain, so this runs at most twice. _bzhi_u32 keeps the low width - x
    // mask bits; masked-off lanes load as 0 and are not stored.
    for (; x < width; x += 16) {
        const auto lanes = static_cast<__mmask16>(width - x >= 16 ? 0xFFFF : _bzhi_u32(0xFFFF, width - x));
        const __m512i value = linearSamples(_mm512_maskz_loadu_epi32(lanes, in + x), add, count, maxSample);
        // Narrowing to 16 bits by truncation is exact, since linearSamples has already clamped
        // every lane to [0, 2^B - 1].
        _mm256_mask_storeu_epi16(out + 2 * x, lanes, _mm512_cvtepi32_epi16(value));
    }
}
XS_END_AVX512_INTRINSICS
#endif

}  // namespace

JxsOutputScaling JxsOutputScaling::fromHeader(const JxsMainHeader& header) {
    JxsOutputScaling scaling;
    scaling.curve = header.nonLinearity;
    scaling.waveletBits = header.waveletBits;
    // All components are scaled with the first component's bit depth.
    scaling.bitDepth = header.components[0].bitDepth;
    scaling.dcOffset = header.nltDcOffset;
    scaling.threshold1 = header.nltThreshold1;
    scaling.threshold2 = header.nltThreshold2;
    scaling.exponent = header.nltExponent;
    return scaling;
}

void jxsScaleRowScalar(const JxsOutputScaling& scaling, const std::int32_t* in, std::size_t width, std::uint8_t* out) {
    for (std::size_t x = 0; x < width; ++x) {
        storeSample(out, x, scaleOne(scaling, in[x]));
    }
}

JxsScaleRowKernel jxsScaleRowKernel(const JxsOutputScaling& scaling, CpuFeatureMask features) {
#if defined(__x86_64__)
    // The vector form keeps the sum in 32 bits, which holds for every linear case with Bw <= 20.
    if (scaling.curve == JxsNonLinearity::linear && scaling.waveletBits <= 20) {
        // AVX-512 is preferred when both vector forms are allowed; other curves, Bw > 20 and
        // non-x86-64 builds fall through to the scalar loop.
        if (features.has(kAvx512Features)) {
            return scaleLinearAvx512;
        }
        if (features.has(kJxsScalingVectorFeatures)) {
            return scaleLinearAvx2;
        }
    }
#endif
    return jxsScaleRowScalar;
}

}  // namespace vexlor::xs
