/*
 * Reverses the wavelet transform with integer lifting. Row functions rebuild an interleaved line
 * from its low and high halves, and vertical functions update or rebuild whole rows from the rows
 * above and below. Every operation has scalar, AVX2 and AVX-512 forms that give the same wrapping
 * 32-bit results. jxsSynthesisKernels hands out one table of all six for the given CPU features.
 * Sixteen-bit inputs are widened and shifted left on load, just as widenRow does. The vector row
 * forms do whole steps and pass the remaining pairs, and rows too short for one step, to a
 * narrower form.
 */
#include "jpegxs/codec/inverse_wavelet.h"

#include <immintrin.h>

namespace vexlor::xs {
namespace {

// Wrapping 32-bit sums, as the vector forms compute them: a hostile codestream may overflow, and
// the result must then stay defined and identical across forms.
std::int32_t add32(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
std::int32_t sub32(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
// The even (low-pass) sample is low minus the rounded quarter of its two high neighbours: low 10,
// left 3 and right 6 give 10 - (11 >> 2) = 8.
std::int32_t evenValue(std::int32_t low, std::int32_t left, std::int32_t right) {
    return sub32(low, add32(add32(left, right), 2) >> 2);
}
// The odd (high-pass) sample is high plus the floor half of its two even neighbours: high 1 and
// evens 8 and 5 give 1 + (13 >> 1) = 7.
std::int32_t oddValue(std::int32_t high, std::int32_t even, std::int32_t next) {
    return add32(high, add32(even, next) >> 1);
}

// 32-bit inputs are already at scale; only 16-bit band values take the shift.
std::int32_t scaled(std::int32_t value, unsigned) { return value; }
// Sign-extends, then shifts through unsigned so that shifting a negative value left stays defined,
// matching the vector widen-then-shift.
std::int32_t scaled(std::int16_t value, unsigned shift) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value) << shift);
}

// Rebuilds n samples with out[2k] from low[k] and out[2k+1] from high[k]; low holds ceil(n/2)
// entries and high floor(n/2). All evens come first because each odd reads the even after it.
// Missing neighbours are mirrored at the edges: the first even uses high[0] twice, and the last
// even of an odd-length row repeats high's last entry.
template <typename Low, typename High>
void liftRowScalarFrom(const Low* low, const High* high, unsigned shift, std::size_t n, std::int32_t* out) {
    const std::size_t lowCount = (n + 1) / 2;
    const std::size_t highCount = n / 2;
    for (std::size_t k = 0; k < lowCount; ++k) {
        const std::int32_t left = scaled(high[k == 0 ? 0 : k - 1], shift);
        const std::int32_t right = scaled(high[k < highCount ? k : highCount - 1], shift);
        out[2 * k] = evenValue(scaled(low[k], shift), left, right);
    }
    for (std::size_t k = 0; k < highCount; ++k) {
        // At the right edge of an even-length row the odd reuses its own left even: with n 4, pair
        // 1 has 2k + 2 = 4, which is not below n, so next is out[2].
        const std::int32_t next = 2 * k + 2 < n ? out[2 * k + 2] : out[2 * k];
        out[2 * k + 1] = oddValue(scaled(high[k], shift), out[2 * k], next);
    }
}

// The pairs from `first` (at least 1) on, after a vector form has written the ones before.
template <typename Low, typename High>
void liftRowTailFrom(const Low* low, const High* high, unsigned shift, std::size_t n, std::size_t first,
                     std::int32_t* out) {
    // Because first is at least 1, high[k - 1] is always in range, and both loops read only
    // outputs written here from pair first on.
    const std::size_t lowCount = (n + 1) / 2;
    const std::size_t highCount = n / 2;
    for (std::size_t k = first; k < lowCount; ++k) {
        const std::int32_t left = scaled(high[k - 1], shift);
        const std::int32_t right = scaled(high[k < highCount ? k : highCount - 1], shift);
        out[2 * k] = evenValue(scaled(low[k], shift), left, right);
    }
    for (std::size_t k = first; k < highCount; ++k) {
        const std::int32_t next = 2 * k + 2 < n ? out[2 * k + 2] : out[2 * k];
        out[2 * k + 1] = oddValue(scaled(high[k], shift), out[2 * k], next);
    }
}

// Three entry points: both halves 32-bit with no shift, a 32-bit low half with a 16-bit high half,
// and both halves 16-bit; only 16-bit halves are shifted.
void liftRowScalar(const std::int32_t* low, const std::int32_t* high, std::size_t n, std::int32_t* out) {
    liftRowScalarFrom(low, high, 0, n, out);
}
void liftRowBandHighScalar(const std::int32_t* low, const std::int16_t* high, unsigned shift, std::size_t n,
                           std::int32_t* out) {
    liftRowScalarFrom(low, high, shift, n, out);
}
void liftRowBandsScalar(const std::int16_t* low, const std::int16_t* high, unsigned shift, std::size_t n,
                        std::int32_t* out) {
    liftRowScalarFrom(low, high, shift, n, out);
}

// The vertical even step works in place: each column of the row is updated from the same column of
// the two high rows.
void liftEvenRowScalar(std::int32_t* row, const std::int32_t* highAbove, const std::int32_t* highBelow,
                       std::size_t width) {
    for (std::size_t x = 0; x < width; ++x) {
        row[x] = evenValue(row[x], highAbove[x], highBelow[x]);
    }
}

// The vertical odd step writes to out, so the high row is left unchanged.
void liftOddRowScalar(const std::int32_t* high, const std::int32_t* evenAbove, const std::int32_t* evenBelow,
                      std::int32_t* out, std::size_t width) {
    for (std::size_t x = 0; x < width; ++x) {
        out[x] = oddValue(high[x], evenAbove[x], evenBelow[x]);
    }
}

// Widens 16-bit coefficients to 32 bits and scales them by 2^shift; -3 with shift 2 gives -12.
void widenRowScalar(const std::int16_t* in, std::size_t width, unsigned shift, std::int32_t* out) {
    for (std::size_t x = 0; x < width; ++x) {
        out[x] = static_cast<std::int32_t>(static_cast<std::uint32_t>(in[x]) << shift);
    }
}

#if defined(__x86_64__)
#define XS_AVX2 __attribute__((target("avx2")))

// The load8 overloads mirror scaled: 32-bit values load as they are, and 16-bit ones are
// sign-extended, then shifted by the count in the low lane.
XS_AVX2 inline __m256i load8(const std::int32_t* values, __m128i) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values));
}
XS_AVX2 inline __m256i load8(const std::int16_t* values, __m128i shift) {
    return _mm256_sll_epi32(_mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(values))), shift);
}

template <typename Low, typename High>
XS_AVX2 void liftRowAvx2From(const Low* low, const High* high, unsigned shift, std::size_t n, std::int32_t* out) {
    const std::size_t highCount = n / 2;
    // Ten high samples is the fewest that give one vector step, since (highCount - 2) / 8 must
    // reach 1. With fewer, vectorEnd would be 1, and the tail would start at pair 0, below the
    // first it needs.
    if (highCount < 10) {
        liftRowScalarFrom(low, high, shift, n, out);
        return;
    }
    const __m128i count = _mm_cvtsi32_si128(static_cast<int>(shift));
    const __m256i two = _mm256_set1_epi32(2);
    // A step at k computes even[k..k+7] from high[k-1..k+7] and low[k..k+7] and writes the pairs k-1..k+6.
    const std::size_t vectorEnd = 1 + (highCount - 2) / 8 * 8;
    // With highCount 10, vectorEnd is 9, so one step at k 1 writes pairs 0..7 and the tail starts
    // at pair 8. The last step's even[k + 7] lies at most at highCount - 2, so no lane needs an
    // edge clamp. Even 0 mirrors high[0] on both sides and seeds previousEven, so the first step's
    // shifted lane brings in out[0].
    out[0] = evenValue(scaled(low[0], shift), scaled(high[0], shift), scaled(high[0], shift));
    __m256i previousEven = _mm256_set1_epi32(out[0]);
    for (std::size_t k = 1; k < vectorEnd; k += 8) {
        const __m256i highLeft = load8(high + k - 1, count);
        const __m256i highHere = load8(high + k, count);
        const __m256i lowHere = load8(low + k, count);
        // The 32-bit vector add and subtract wrap modulo 2^32 like add32 and sub32, so overflowing
        // input gives the same bits as the scalar form.
        const __m256i even = _mm256_sub_epi32(
            lowHere, _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(highLeft, highHere), two), 2));
        // odd[k-1..k+6] needs even[k-1..k+6] + even[k..k+7]; shift `even` right by one lane, bringing in k-1.
        const __m256i evenPrevious = _mm256_alignr_epi8(even, _mm256_permute2x128_si256(previousEven, even, 0x21), 12);
        const __m256i odd = _mm256_add_epi32(highLeft, _mm256_srai_epi32(_mm256_add_epi32(evenPrevious, even), 1));
        // Interleave even[k-1..k+6] with odd[k-1..k+6] into out[2k-2 .. 2k+13].
        const __m256i lo = _mm256_unpacklo_epi32(evenPrevious, odd);
        const __m256i hi = _mm256_unpackhi_epi32(evenPrevious, odd);
        // unpacklo and unpackhi interleave within 128-bit lanes, and the two lane permutes restore
        // order, so the stores hold pairs k-1..k+2 then k+3..k+6.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * k - 2), _mm256_permute2x128_si256(lo, hi, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * k + 6), _mm256_permute2x128_si256(lo, hi, 0x31));
        // This step's evens supply the next step's first lane.
        previousEven = even;
    }
    // Scalar tail: the pairs from vectorEnd - 1 on.
    liftRowTailFrom(low, high, shift, n, vectorEnd - 1, out);
}

XS_AVX2 void liftRowAvx2(const std::int32_t* low, const std::int32_t* high, std::size_t n, std::int32_t* out) {
    liftRowAvx2From(low, high, 0, n, out);
}
XS_AVX2 void liftRowBandHighAvx2(const std::int32_t* low, const std::int16_t* high, unsigned shift, std::size_t n,
                                 std::int32_t* out) {
    liftRowAvx2From(low, high, shift, n, out);
}
XS_AVX2 void liftRowBandsAvx2(const std::int16_t* low, const std::int16_t* high, unsigned shift, std::size_t n,
                              std::int32_t* out) {
    liftRowAvx2From(low, high, shift, n, out);
}

// Handles eight columns per step; the fewer than eight left over go to the scalar loop, as in the
// odd and widen forms.
XS_AVX2 void liftEvenRowAvx2(std::int32_t* row, const std::int32_t* highAbove, const std::int32_t* highBelow,
                             std::size_t width) {
    const __m256i two = _mm256_set1_epi32(2);
    std::size_t x = 0;
    for (; x + 8 <= width; x += 8) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(highAbove + x));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(highBelow + x));
        const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + x));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + x),
                            _mm256_sub_epi32(r, _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(a, b), two), 2)));
    }
    liftEvenRowScalar(row + x, highAbove + x, highBelow + x, width - x);
}

XS_AVX2 void liftOddRowAvx2(const std::int32_t* high, const std::int32_t* evenAbove, const std::int32_t* evenBelow,
                            std::int32_t* out, std::size_t width) {
    std::size_t x = 0;
    for (; x + 8 <= width; x += 8) {
        const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(high + x));
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(evenAbove + x));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(evenBelow + x));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x),
                            _mm256_add_epi32(h, _mm256_srai_epi32(_mm256_add_epi32(a, b), 1)));
    }
    liftOddRowScalar(high + x, evenAbove + x, evenBelow + x, out + x, width - x);
}

XS_AVX2 void widenRowAvx2(const std::int16_t* in, std::size_t width, unsigned shift, std::int32_t* out) {
    const __m128i count = _mm_cvtsi32_si128(static_cast<int>(shift));
    std::size_t x = 0;
    for (; x + 8 <= width; x += 8) {
        const __m256i wide = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_sll_epi32(wide, count));
    }
    widenRowScalar(in + x, width - x, shift, out + x);
}

#undef XS_AVX2

XS_BEGIN_AVX512_INTRINSICS

XS_TARGET_AVX512 inline __m512i load16(const std::int32_t* values, __m128i) { return _mm512_loadu_si512(values); }
XS_TARGET_AVX512 inline __m512i load16(const std::int16_t* values, __m128i shift) {
    return _mm512_sll_epi32(_mm512_cvtepi16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(values))), shift);
}

// The AVX2 form's steps, sixteen pairs at a time; rows too short for one step take the AVX2 form.
template <typename Low, typename High>
XS_TARGET_AVX512 void liftRowAvx512From(const Low* low, const High* high, unsigned shift, std::size_t n,
                                        std::int32_t* out) {
    const std::size_t highCount = n / 2;
    // Eighteen high samples is the fewest that give one sixteen-pair step, since (18 - 2) / 16 =
    // 1. Shorter rows take the AVX2 form, which itself falls back to scalar below ten.
    if (highCount < 18) {
        liftRowAvx2From(low, high, shift, n, out);
        return;
    }
    const __m128i count = _mm_cvtsi32_si128(static_cast<int>(shift));
    const __m512i two = _mm512_set1_epi32(2);
    const __m512i interleaveLow = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const __m512i interleaveHigh = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    // A step at k computes even[k..k+15] from high[k-1..k+15] and low[k..k+15] and writes the pairs k-1..k+14.
    const std::size_t vectorEnd = 1 + (highCount - 2) / 16 * 16;
    // With highCount 40, vectorEnd is 1 + 38 / 16 * 16 = 33: steps at k 1 and 17 write pairs
    // 0..31, and the tail does pairs 32 on.
    out[0] = evenValue(scaled(low[0], shift), scaled(high[0], shift), scaled(high[0], shift));
    __m512i previousEven = _mm512_set1_epi32(out[0]);
    for (std::size_t k = 1; k < vectorEnd; k += 16) {
        const __m512i highLeft = load16(high + k - 1, count);
        const __m512i highHere = load16(high + k, count);
        const __m512i lowHere = load16(low + k, count);
        const __m512i even = _mm512_sub_epi32(
            lowHere, _mm512_srai_epi32(_mm512_add_epi32(_mm512_add_epi32(highLeft, highHere), two), 2));
        // Concatenating even above previousEven and shifting down 15 lanes gives [previous lane
        // 15, even lanes 0..14], which is even[k-1..k+14].
        const __m512i evenPrevious = _mm512_alignr_epi32(even, previousEven, 15);
        const __m512i odd = _mm512_add_epi32(highLeft, _mm512_srai_epi32(_mm512_add_epi32(evenPrevious, even), 1));
        // The index tables pick evenPrevious lanes through 0..15 and odd lanes through 16..31,
        // alternately, so the two stores hold pairs k-1..k+6 and k+7..k+14.
        _mm512_storeu_si512(out + 2 * k - 2, _mm512_permutex2var_epi32(evenPrevious, interleaveLow, odd));
        _mm512_storeu_si512(out + 2 * k + 14, _mm512_permutex2var_epi32(evenPrevious, interleaveHigh, odd));
        previousEven = even;
    }
    liftRowTailFrom(low, high, shift, n, vectorEnd - 1, out);
}

XS_TARGET_AVX512 void liftRowAvx512(const std::int32_t* low, const std::int32_t* high, std::size_t n,
                                    std::int32_t* out) {
    liftRowAvx512From(low, high, 0, n, out);
}
XS_TARGET_AVX512 void liftRowBandHighAvx512(const std::int32_t* low, const std::int16_t* high, unsigned shift,
                                            std::size_t n, std::int32_t* out) {
    liftRowAvx512From(low, high, shift, n, out);
}
XS_TARGET_AVX512 void liftRowBandsAvx512(const std::int16_t* low, const std::int16_t* high, unsigned shift,
                                         std::size_t n, std::int32_t* out) {
    liftRowAvx512From(low, high, shift, n, out);
}

// The vertical steps and the widening: sixteen columns per step, the last few under a mask.
XS_TARGET_AVX512 inline __mmask16 columnsLeft(std::size_t width, std::size_t x) {
    // The mask is full while 16 or more columns remain, else it keeps the low width - x bits (5
    // columns give 0x1F). Masked-off lanes are neither loaded nor stored, so these forms need no
    // scalar tail.
    return width - x >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>(_bzhi_u32(0xFFFF, width - x));
}

XS_TARGET_AVX512 void liftEvenRowAvx512(std::int32_t* row, const std::int32_t* highAbove, const std::int32_t* highBelow,
                                        std::size_t width) {
    const __m512i two = _mm512_set1_epi32(2);
    for (std::size_t x = 0; x < width; x += 16) {
        const __mmask16 lanes = columnsLeft(width, x);
        const __m512i a = _mm512_maskz_loadu_epi32(lanes, highAbove + x);
        const __m512i b = _mm512_maskz_loadu_epi32(lanes, highBelow + x);
        const __m512i r = _mm512_maskz_loadu_epi32(lanes, row + x);
        _mm512_mask_storeu_epi32(
            row + x, lanes, _mm512_sub_epi32(r, _mm512_srai_epi32(_mm512_add_epi32(_mm512_add_epi32(a, b), two), 2)));
    }
}

XS_TARGET_AVX512 void liftOddRowAvx512(const std::int32_t* high, const std::int32_t* evenAbove,
                                       const std::int32_t* evenBelow, std::int32_t* out, std::size_t width) {
    for (std::size_t x = 0; x < width; x += 16) {
        const __mmask16 lanes = columnsLeft(width, x);
        const __m512i h = _mm512_maskz_loadu_epi32(lanes, high + x);
        const __m512i a = _mm512_maskz_loadu_epi32(lanes, evenAbove + x);
        const __m512i b = _mm512_maskz_loadu_epi32(lanes, evenBelow + x);
        _mm512_mask_storeu_epi32(out + x, lanes, _mm512_add_epi32(h, _mm512_srai_epi32(_mm512_add_epi32(a, b), 1)));
    }
}

XS_TARGET_AVX512 void widenRowAvx512(const std::int16_t* in, std::size_t width, unsigned shift, std::int32_t* out) {
    const __m128i count = _mm_cvtsi32_si128(static_cast<int>(shift));
    for (std::size_t x = 0; x < width; x += 16) {
        const __mmask16 lanes = columnsLeft(width, x);
        // The 16-bit load uses the same 16-lane mask as the 32-bit store, so widths line up column
        // for column.
        const __m512i wide = _mm512_cvtepi16_epi32(_mm256_maskz_loadu_epi16(lanes, in + x));
        _mm512_mask_storeu_epi32(out + x, lanes, _mm512_sll_epi32(wide, count));
    }
}

XS_END_AVX512_INTRINSICS
#endif

}  // namespace

// The tables are built on first call and returned by reference. The AVX-512 table is chosen when
// features.has(kAvx512Features) is true, else AVX2 when it has kJxsSynthesisVectorFeatures, else
// scalar; builds for other than x86-64 always get scalar. Every table lists the same six
// operations in the same order.
const JxsSynthesisKernels& jxsSynthesisKernels(CpuFeatureMask features) {
    static const JxsSynthesisKernels scalar{liftRowScalar,  liftEvenRowScalar,     liftOddRowScalar,
                                            widenRowScalar, liftRowBandHighScalar, liftRowBandsScalar};
#if defined(__x86_64__)
    static const JxsSynthesisKernels avx2{liftRowAvx2,  liftEvenRowAvx2,     liftOddRowAvx2,
                                          widenRowAvx2, liftRowBandHighAvx2, liftRowBandsAvx2};
    static const JxsSynthesisKernels avx512{liftRowAvx512,  liftEvenRowAvx512,     liftOddRowAvx512,
                                            widenRowAvx512, liftRowBandHighAvx512, liftRowBandsAvx512};
    if (features.has(kAvx512Features)) {
        return avx512;
    }
    if (features.has(kJxsSynthesisVectorFeatures)) {
        return avx2;
    }
#endif
    return scalar;
}

}  // namespace vexlor::xs
