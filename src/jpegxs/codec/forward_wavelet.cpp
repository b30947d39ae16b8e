/*
 * Turns picture rows into 5/3 wavelet coefficients: samples are loaded into signed 20-bit working
 * precision, lifted horizontally row by row, lifted vertically over a stream of rows, and rounded
 * to 16-bit sign-magnitude. Each kernel has one inline body compiled under AVX2, AVX-512 and
 * baseline targets, and the lifting and rounding also have hand-written vector forms;
 * jxsAnalysisKernels returns one static table of these by CPU features. JxsVerticalLifter rotates
 * four row buffers so that each odd row, together with the even row after it, finishes one
 * low/high pair for the sink, and finish applies the bottom mirror. The scalar references compute
 * the same values by direct mirrored indexing.
 */
#include "jpegxs/codec/forward_wavelet.h"

#include <immintrin.h>

#include <bit>
#include <cstring>
#include <utility>

namespace vexlor::xs {
namespace {

static_assert(std::endian::native == std::endian::little, "input samples are read in place as little-endian");

inline void loadRowBody(const std::uint8_t* __restrict src, std::size_t n, unsigned bitDepth, unsigned bytesPerSample,
                        std::int32_t* __restrict dst) {
    // The sample is scaled to 20 bits and re-centred on zero, so bitDepth must not exceed 20; e.g.
    // 10-bit 512 becomes (512 << 10) - 524288 = 0, and 8-bit 255 becomes 1044480 - 524288 =
    // 520192.
    const unsigned shift = 20 - bitDepth;
    if (bytesPerSample == 1) {
        for (std::size_t i = 0; i < n; ++i) dst[i] = (static_cast<std::int32_t>(src[i]) << shift) - 524288;
        return;
    }
    // Bits of the 16-bit word above bitDepth are dropped, so they never reach the shifted value.
    const std::uint32_t mask = (1u << bitDepth) - 1;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint16_t sample;
        std::memcpy(&sample, src + 2 * i, 2);
        dst[i] = static_cast<std::int32_t>((sample & mask) << shift) - 524288;
    }
}

// The wrappers differ only in target, which lets the compiler vectorise the shared loop with each
// instruction set.
__attribute__((target("avx2"))) void loadRowAvx2(const std::uint8_t* src, std::size_t n, unsigned bitDepth,
                                                 unsigned bytesPerSample, std::int32_t* dst) {
    loadRowBody(src, n, bitDepth, bytesPerSample, dst);
}

XS_TARGET_AVX512 void loadRowAvx512(const std::uint8_t* src, std::size_t n, unsigned bitDepth, unsigned bytesPerSample,
                                    std::int32_t* dst) {
    loadRowBody(src, n, bitDepth, bytesPerSample, dst);
}

void loadRowBaseline(const std::uint8_t* src, std::size_t n, unsigned bitDepth, unsigned bytesPerSample,
                     std::int32_t* dst) {
    loadRowBody(src, n, bitDepth, bytesPerSample, dst);
}

// Split into even (low) and odd (high) halves, then lift in place: written as plain loops over the halves so
// the compiler vectorises them; only the two border samples of each step are handled outside the loops.
inline void liftRowBody(const std::int32_t* __restrict x, std::size_t n, std::int32_t* __restrict low,
                        std::int32_t* __restrict high) {
    // n = 5 gives nh = 2 and nl = 3: low takes x0, x2, x4 and high takes x1, x3.
    const std::size_t nh = n / 2;
    const std::size_t nl = n - nh;
    for (std::size_t k = 0; k < nh; ++k) {
        low[k] = x[2 * k];
        high[k] = x[2 * k + 1];
    }
    if (nl > nh) low[nl - 1] = x[n - 1];

    // With odd n every high value has an even neighbour on its right; with even n the last one
    // does not, and its mirror x[n] = x[n-2] = low[nh-1] makes (low + low) >> 1 collapse to
    // low[nh-1] on the next lines.
    const std::size_t interiorHigh = nl > nh ? nh : nh - 1;
    for (std::size_t k = 0; k < interiorHigh; ++k) high[k] -= (low[k] + low[k + 1]) >> 1;
    if (interiorHigh < nh) high[nh - 1] -= low[nh - 1];

    // high[-1] mirrors to high[0], hence 2 * high[0] at the left border.
    const std::int32_t first = low[0] + ((2 * high[0] + 2) >> 2);
    for (std::size_t k = 1; k < nh; ++k) low[k] += (high[k - 1] + high[k] + 2) >> 2;
    // With odd n the last low value has high[nh-1] on its left and, mirrored, on its right as
    // well.
    if (nl > nh) low[nl - 1] += (2 * high[nh - 1] + 2) >> 2;
    low[0] = first;
}

__attribute__((target("avx2"))) void liftRowAvx2(const std::int32_t* x, std::size_t n, std::int32_t* low,
                                                 std::int32_t* high) {
    liftRowBody(x, n, low, high);
}

XS_BEGIN_AVX512_INTRINSICS

// Sixteen pairs per step in one pass: split, predict and update in registers, each result stored once. A step
// needs the even sample after its last pair, so the steps stop where the right border's mirror would begin and
// the plain loops finish the row from the last high value the vectors left.
XS_TARGET_AVX512 void liftRowAvx512(const std::int32_t* x, std::size_t n, std::int32_t* low, std::int32_t* high) {
    // Each step consumes 32 samples and also reads x[2k + 32], so steps stop while that index
    // stays below n: n = 64 gives one step reading up to x[32], and n = 65 gives two steps reading
    // up to x[64].
    const std::size_t steps = n >= 33 ? (n - 1) / 32 : 0;
    if (steps == 0) {
        liftRowBody(x, n, low, high);
        return;
    }
    const __m512i evenIndex = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i oddIndex = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    const __m512i two = _mm512_set1_epi32(2);
    // Lane 15 of this vector becomes high[-1] for lane 0 of the first step.
    __m512i highBefore = _mm512_set1_epi32(x[1] - ((x[0] + x[2]) >> 1));  // the mirror of high[0] is itself
    for (std::size_t step = 0; step < steps; ++step) {
        const std::size_t k = 16 * step;
        const __m512i a = _mm512_loadu_si512(x + 2 * k);
        const __m512i b = _mm512_loadu_si512(x + 2 * k + 16);
        const __m512i even = _mm512_permutex2var_epi32(a, evenIndex, b);
        const __m512i odd = _mm512_permutex2var_epi32(a, oddIndex, b);
        // Shifting by one lane and filling lane 15 with the next even sample gives lane j the
        // value x[2k + 2j + 2].
        const __m512i evenAfter = _mm512_alignr_epi32(_mm512_set1_epi32(x[2 * k + 32]), even, 1);
        const __m512i h = _mm512_sub_epi32(odd, _mm512_srai_epi32(_mm512_add_epi32(even, evenAfter), 1));
        // Lane 0 takes high[k-1] from lane 15 of the previous step, and lanes 1..15 take this
        // step's h shifted up by one.
        const __m512i hBefore = _mm512_alignr_epi32(h, highBefore, 15);
        const __m512i l =
            _mm512_add_epi32(even, _mm512_srai_epi32(_mm512_add_epi32(_mm512_add_epi32(hBefore, h), two), 2));
        _mm512_storeu_si512(low + k, l);
        _mm512_storeu_si512(high + k, h);
        highBefore = h;
    }
    const std::size_t nh = n / 2;
    const std::size_t nl = n - nh;
    // Indices past the end reflect about the last sample: with n = 40, x[40] reads x[38].
    const auto at = [&](std::size_t i) { return x[i < n ? i : 2 * (n - 1) - i]; };
    // These loops resume where the vectors stopped; the last high value of an even n uses the
    // mirrored sample.
    for (std::size_t k = 16 * steps; k < nh; ++k) high[k] = x[2 * k + 1] - ((x[2 * k] + at(2 * k + 2)) >> 1);
    for (std::size_t k = 16 * steps; k < nl; ++k) {
        // k is at least 16 here, so high[k-1] was already written; for the last low of an odd n
        // the right neighbour mirrors to high[nh-1].
        low[k] = x[2 * k] + ((high[k - 1] + high[k < nh ? k : nh - 1] + 2) >> 2);
    }
}

XS_END_AVX512_INTRINSICS

void liftRowBaseline(const std::int32_t* x, std::size_t n, std::int32_t* low, std::int32_t* high) {
    liftRowBody(x, n, low, high);
}

// Plain per-column loops; the target attribute of each wrapper decides how they vectorise.
inline void verticalHighBody(std::int32_t* __restrict odd, const std::int32_t* __restrict even,
                             const std::int32_t* __restrict nextEven, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) odd[i] -= (even[i] + nextEven[i]) >> 1;
}

inline void verticalLowBody(std::int32_t* __restrict even, const std::int32_t* __restrict highAbove,
                            const std::int32_t* __restrict high, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) even[i] += (highAbove[i] + high[i] + 2) >> 2;
}

__attribute__((target("avx2"))) void verticalHighAvx2(std::int32_t* odd, const std::int32_t* even,
                                                      const std::int32_t* nextEven, std::size_t width) {
    verticalHighBody(odd, even, nextEven, width);
}
__attribute__((target("avx2"))) void verticalLowAvx2(std::int32_t* even, const std::int32_t* highAbove,
                                                     const std::int32_t* high, std::size_t width) {
    verticalLowBody(even, highAbove, high, width);
}

XS_TARGET_AVX512 void verticalHighAvx512(std::int32_t* odd, const std::int32_t* even, const std::int32_t* nextEven,
                                         std::size_t width) {
    verticalHighBody(odd, even, nextEven, width);
}
XS_TARGET_AVX512 void verticalLowAvx512(std::int32_t* even, const std::int32_t* highAbove, const std::int32_t* high,
                                        std::size_t width) {
    verticalLowBody(even, highAbove, high, width);
}

void verticalHighBaseline(std::int32_t* odd, const std::int32_t* even, const std::int32_t* nextEven,
                          std::size_t width) {
    verticalHighBody(odd, even, nextEven, width);
}

void verticalLowBaseline(std::int32_t* even, const std::int32_t* highAbove, const std::int32_t* high,
                         std::size_t width) {
    verticalLowBody(even, highAbove, high, width);
}

inline void signMagnitudeBody(const std::int32_t* __restrict v, std::size_t n, std::uint16_t* __restrict out) {
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t value = v[i];
        // Adding 128 before the shift rounds halves away from zero: -384 gives (384 + 128) >> 8 =
        // 2, stored as 0x8002, while -100 gives 0, and the sign is then suppressed so no negative
        // zero is written.
        const std::int32_t magnitude = ((value < 0 ? -value : value) + 128) >> 8;
        const std::int32_t sign = (value < 0 && magnitude != 0) ? 0x8000 : 0;
        out[i] = static_cast<std::uint16_t>(magnitude | sign);
    }
}

// Sixteen values per step: magnitude and sign separately, then packed to 16 bits in order.
__attribute__((target("avx2"))) void signMagnitudeAvx2(const std::int32_t* v, std::size_t n, std::uint16_t* out) {
    const __m256i bias = _mm256_set1_epi32(128);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i signBit = _mm256_set1_epi32(0x8000);
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m256i half[2];
        for (int h = 0; h < 2; ++h) {
            const __m256i value = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i + 8 * h));
            const __m256i magnitude = _mm256_srai_epi32(_mm256_add_epi32(_mm256_abs_epi32(value), bias), 8);
            const __m256i negative =
                _mm256_and_si256(_mm256_cmpgt_epi32(zero, value), _mm256_cmpgt_epi32(magnitude, zero));
            half[h] = _mm256_or_si256(magnitude, _mm256_and_si256(negative, signBit));
        }
        // packus works within 128-bit halves, giving a0-3 b0-3 a4-7 b4-7; 0xd8 reorders the
        // quadwords as 0, 2, 1, 3 to put them back in sequence.
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(half[0], half[1]), 0xd8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), packed);
    }
    // Fewer than 16 leftover values go through the scalar body.
    signMagnitudeBody(v + i, n - i, out + i);
}

__attribute__((target("avx2"))) void toSignMagnitudeAvx2(const std::int32_t* v, std::size_t n, std::uint16_t* out,
                                                         std::size_t paddedCount) {
    signMagnitudeAvx2(v, n, out);
    // The padding past n is zeroed so that it reads as zero coefficients.
    for (std::size_t i = n; i < paddedCount; ++i) out[i] = 0;
}

XS_BEGIN_AVX512_INTRINSICS
// Thirty-two values per step; the sign is set under a mask of lanes that are negative and round to non-zero.
XS_TARGET_AVX512 void toSignMagnitudeAvx512(const std::int32_t* v, std::size_t n, std::uint16_t* out,
                                            std::size_t paddedCount) {
    const __m512i bias = _mm512_set1_epi32(128);
    const __m512i signBit = _mm512_set1_epi32(0x8000);
    // packus interleaves 128-bit blocks of its two sources; this order puts the 32 words back in sequence.
    const __m512i order = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        __m512i half[2];
        for (int h = 0; h < 2; ++h) {
            const __m512i value = _mm512_loadu_si512(v + i + 16 * h);
            const __m512i magnitude = _mm512_srai_epi32(_mm512_add_epi32(_mm512_abs_epi32(value), bias), 8);
            // movepi32_mask takes each lane's sign bit, and the test keeps only lanes whose
            // rounded magnitude is non-zero.
            const __mmask16 negative = _mm512_movepi32_mask(value) & _mm512_test_epi32_mask(magnitude, magnitude);
            // Masked lanes get magnitude | 0x8000; the rest keep the plain magnitude.
            half[h] = _mm512_mask_or_epi32(magnitude, negative, magnitude, signBit);
        }
        _mm512_storeu_si512(out + i, _mm512_permutexvar_epi64(order, _mm512_packus_epi32(half[0], half[1])));
    }
    signMagnitudeBody(v + i, n - i, out + i);
    for (std::size_t k = n; k < paddedCount; ++k) out[k] = 0;
}

XS_END_AVX512_INTRINSICS

void toSignMagnitudeBaseline(const std::int32_t* v, std::size_t n, std::uint16_t* out, std::size_t paddedCount) {
    signMagnitudeBody(v, n, out);
    for (std::size_t i = n; i < paddedCount; ++i) out[i] = 0;
}

}  // namespace

// The tables are built once and returned by reference, so callers may keep the pointer; AVX-512 is
// checked first because it is the widest form.
const JxsAnalysisKernels& jxsAnalysisKernels(CpuFeatureMask features) {
    static const JxsAnalysisKernels baseline{loadRowBaseline, liftRowBaseline, verticalHighBaseline,
                                             verticalLowBaseline, toSignMagnitudeBaseline};
    static const JxsAnalysisKernels avx2{loadRowAvx2, liftRowAvx2, verticalHighAvx2, verticalLowAvx2,
                                         toSignMagnitudeAvx2};
    static const JxsAnalysisKernels avx512{loadRowAvx512, liftRowAvx512, verticalHighAvx512, verticalLowAvx512,
                                           toSignMagnitudeAvx512};
    if (features.has(kAvx512Features)) return avx512;
    return features.has(kJxsAnalysisVectorFeatures) ? avx2 : baseline;
}

// 64-bit arithmetic keeps the negation and the bias from overflowing for any 32-bit input.
void jxsToSignMagnitudeScalar(const std::int32_t* v, std::size_t n, std::uint16_t* out, std::size_t paddedCount) {
    for (std::size_t i = 0; i < paddedCount; ++i) {
        if (i >= n) {
            out[i] = 0;
            continue;
        }
        const std::int64_t value = v[i];
        const std::int64_t magnitude = ((value < 0 ? -value : value) + 128) / 256;
        out[i] = static_cast<std::uint16_t>(magnitude == 0 ? 0 : (value < 0 ? 0x8000 | magnitude : magnitude));
    }
}

void jxsForwardLiftRowScalar(const std::int32_t* x, std::size_t n, std::int32_t* low, std::int32_t* high) {
    // Indices reflect at both ends without repeating the edge sample: -1 reads x[1] and n reads
    // x[n-2].
    const auto at = [&](std::ptrdiff_t i) {
        const auto last = static_cast<std::ptrdiff_t>(n) - 1;
        if (i < 0) i = -i;
        if (i > last) i = 2 * last - i;
        return x[i];
    };
    // highAt(-1) reads x1 - ((x2 + x0) >> 1), which equals highAt(0): that is the left-border
    // mirror the fast forms hard-code.
    const auto highAt = [&](std::ptrdiff_t k) { return at(2 * k + 1) - ((at(2 * k) + at(2 * k + 2)) >> 1); };
    const std::size_t nh = n / 2;
    const std::size_t nl = n - nh;
    for (std::size_t k = 0; k < nh; ++k) high[k] = highAt(static_cast<std::ptrdiff_t>(k));
    for (std::size_t k = 0; k < nl; ++k) {
        const auto kk = static_cast<std::ptrdiff_t>(k);
        // Each low value recomputes its two high neighbours instead of reading high[], so this
        // reference does not depend on the first loop.
        low[k] = at(2 * kk) + ((highAt(kk - 1) + highAt(kk) + 2) >> 2);
    }
}

void JxsVerticalLifter::reset(const JxsAnalysisKernels& kernels, std::size_t widthSamples, std::size_t firstRow,
                              Sink sink) {
    kernels_ = &kernels;
    width_ = widthSamples;
    firstOutputRow_ = firstRow / 2;
    received_ = 0;
    emitted_ = 0;
    sink_ = std::move(sink);
    // All four rows share one zeroed allocation; the pointers below only ever swap among these
    // four slices.
    storage_.assign(4 * width_, 0);
    even_ = storage_.data();
    odd_ = even_ + width_;
    previousHigh_ = odd_ + width_;
    next_ = previousHigh_ + width_;
}

// Row 0 goes to even_, odd-numbered rows to odd_, and later even rows to next_: rows 0, 1, 2 fill
// even_, odd_, next_, and after the rotation rows 3, 4 go to odd_ and next_.
std::int32_t* JxsVerticalLifter::inputRow() {
    if (received_ == 0) return even_;
    if (received_ % 2 == 1) return odd_;
    return next_;
}

void JxsVerticalLifter::commitRow() {
    ++received_;
    // Work is done only once rows 0-2 are in, and then after every further pair, i.e. when the
    // count is 3, 5, 7 and so on.
    if (received_ < 3 || received_ % 2 == 0) return;
    // x[2k+2] has arrived: finish d[k] and s[k].
    kernels_->verticalHigh(odd_, even_, next_, width_);
    // For the first output row high[-1] mirrors to high[0], so odd_ serves as both neighbours.
    kernels_->verticalLow(even_, emitted_ == 0 ? odd_ : previousHigh_, odd_, width_);
    sink_(firstOutputRow_ + emitted_, even_, odd_);
    ++emitted_;
    // The finished high row is kept as the next highAbove and the new even row moves into even_;
    // the buffers handed to the sink are overwritten by later input, so a sink must copy anything
    // it keeps.
    std::swap(previousHigh_, odd_);
    std::swap(even_, next_);
}

void JxsVerticalLifter::finish() {
    // A column of a single row produces no output at all.
    if (received_ < 2) return;
    if (received_ % 2 == 0) {
        // Even height: the last odd row mirrors onto the even row above it.
        for (std::size_t i = 0; i < width_; ++i) odd_[i] -= even_[i];
        // At a height of 2, emitted_ is still 0, so the high row is its own mirror above.
        kernels_->verticalLow(even_, emitted_ == 0 ? odd_ : previousHigh_, odd_, width_);
        sink_(firstOutputRow_ + emitted_, even_, odd_);
    } else {
        // Odd height: the last even row sees the high row above it on both sides.
        kernels_->verticalLow(even_, previousHigh_, previousHigh_, width_);
        sink_(firstOutputRow_ + emitted_, even_, nullptr);
    }
    ++emitted_;
}

}  // namespace vexlor::xs
