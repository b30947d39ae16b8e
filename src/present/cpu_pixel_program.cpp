/*
 * Converts one row of planar Y'CbCr samples, each held in 16 bits, into packed 32-bit window
 * pixels. It has a scalar form and AVX2 and AVX-512 forms, and planePixelKernels picks one from
 * the CPU's features. Every form runs the same float steps in the same order: each sample is
 * offset and scaled by the limited-range constants, chroma becomes four products, luma is clamped
 * to [0, 1], the products are added or subtracted, and each channel is clamped, rounded to a level
 * and shifted into the layout. The vector forms cover as many whole blocks as fit and pass the
 * remaining pixels to the scalar loop, so any width gives the same bits whichever form runs.
 */
#include "present/cpu_pixel_program.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vexlor::xs {
namespace {

// The pixel program's constants, as the shader's float literals round them.
constexpr float lumaBlack = 64.0F;
// Luma 64 maps to 0 and 64 + 876 = 940 maps to 1. Chroma 512 maps to 0, so 512 ± 448 spans ±0.5.
constexpr float lumaRange = 876.0F;
constexpr float chromaZero = 512.0F;
constexpr float chromaRange = 896.0F;
// Cr feeds red and green, Cb feeds green and blue, and green subtracts both of its terms.
constexpr float redFromCr = 1.5748F;
constexpr float greenFromCb = 0.1873F;
constexpr float greenFromCr = 0.4681F;
constexpr float blueFromCb = 1.8556F;

// Low byte first, so samples read as little-endian on any host. The index counts samples, not
// bytes, and is widened before doubling so a large index cannot wrap in 32 bits.
std::uint16_t sampleAt(const std::uint8_t* samples, std::uint32_t index) {
    return static_cast<std::uint16_t>(samples[std::size_t{index} * 2] | samples[std::size_t{index} * 2 + 1] << 8);
}

// The chroma products of one chroma sample pair, shared by the pixels that take it.
struct ChromaTerms {
    float red;
    float greenFromBlue;
    float greenFromRed;
    float blue;
};

// For example, blueSample 960 gives cb = (960 - 512) / 896 = 0.5 and a blue term of 1.8556 × 0.5 =
// 0.9278. A sample of 512 gives 0 for every term of its channel.
ChromaTerms chromaTermsOf(std::uint16_t blueSample, std::uint16_t redSample) {
    const float cb = (static_cast<float>(blueSample) - chromaZero) / chromaRange;
    const float cr = (static_cast<float>(redSample) - chromaZero) / chromaRange;
    return {redFromCr * cr, greenFromCb * cb, greenFromCr * cr, blueFromCb * cb};
}

// Max first, then min, the same order the vector forms use, so both give the same result at the
// edges.
float unitClamp(float value) { return std::min(std::max(value, 0.0F), 1.0F); }

// nearbyint rounds in the current rounding mode, which is to nearest even by default. With 10
// bits, levelMax is 1023 and 0.5 × 1023 = 511.5 becomes 512. Values below 0 or above 1 give levels
// 0 and levelMax.
std::uint32_t levelOf(float value, float levelMax) {
    return static_cast<std::uint32_t>(std::nearbyint(unitClamp(value) * levelMax));
}

// Converts pixels firstX to width - 1. The vector forms call it with their first uncovered pixel,
// and the scalar kernel calls it with 0. Chroma terms are recomputed per pixel; with the same
// inputs and operations this gives the same values the vector forms compute once per pair.
void convertPixels(const PlanePixelRow& row, std::uint32_t firstX) {
    const WindowPixelLayout& layout = row.layout;
    // The largest level for the layout's channel width, e.g. bits 8 gives 255.
    const auto levelMax = static_cast<float>((1u << layout.bits) - 1);
    for (std::uint32_t x = firstX; x < row.width; ++x) {
        // With 4:2:2 chroma, pixels 4 and 5 both read chroma sample 2.
        const std::uint32_t chroma = row.halfChroma ? x / 2 : x;
        const ChromaTerms terms = chromaTermsOf(sampleAt(row.blue, chroma), sampleAt(row.red, chroma));
        // Only luma is clamped before the chroma terms are added, so red, green and blue may leave
        // [0, 1] here. levelOf clamps them again.
        const float y = unitClamp((static_cast<float>(sampleAt(row.luma, x)) - lumaBlack) / lumaRange);
        const float red = y + terms.red;
        const float green = y - terms.greenFromBlue - terms.greenFromRed;
        const float blue = y + terms.blue;
        // The layout's bits outside the three channels come from fixedBits unchanged.
        const std::uint32_t pixel = levelOf(red, levelMax) << layout.redShift |
                                    levelOf(green, levelMax) << layout.greenShift |
                                    levelOf(blue, levelMax) << layout.blueShift | layout.fixedBits;
        // memcpy stores the 32-bit pixel in the host's byte order without needing the output to be
        // aligned.
        std::memcpy(row.pixels + std::size_t{x} * 4, &pixel, sizeof pixel);
    }
}

void convertRowScalar(const PlanePixelRow& row) { convertPixels(row, 0); }

#if defined(__x86_64__)
// Eight pixels per vector with the scalar form's operations in its order: true division, separate
// multiplies and adds (this file is built without contraction into fused ones), the clamps as max then
// min, and the current rounding mode (to nearest even) for the levels, so every pixel has the same bits.
struct Avx2Constants {
    // The same scalar constants broadcast to all eight lanes, built once per row in
    // convertRowAvx2.
    __m256 zero;
    __m256 one;
    __m256 lumaBlack;
    __m256 lumaRange;
    __m256 chromaZero;
    __m256 chromaRange;
    __m256 redFromCr;
    __m256 greenFromCb;
    __m256 greenFromCr;
    __m256 blueFromCb;
    __m256 levelMax;
    // Shift counts are kept as 128-bit vectors because _mm256_sll_epi32 reads one count from the
    // low 64 bits and shifts every lane by it.
    __m128i redShift;
    __m128i greenShift;
    __m128i blueShift;
    __m256i fixedBits;
};

struct Avx2Terms {
    __m256 red;
    __m256 greenFromBlue;
    __m256 greenFromRed;
    __m256 blue;
};

// Reads 16 bytes, eight 16-bit samples, unaligned. It widens them with zero fill and converts them
// to float, which is exact for values that fit in 16 bits.
__attribute__((target("avx2"))) inline __m256 samplesAvx2(const std::uint8_t* samples) {
    return _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(samples))));
}

// chromaTermsOf applied lane by lane, with the same subtract, divide and multiply order.
__attribute__((target("avx2"))) inline Avx2Terms chromaTermsAvx2(const Avx2Constants& k, __m256 blueSamples,
                                                                 __m256 redSamples) {
    const __m256 cb = _mm256_div_ps(_mm256_sub_ps(blueSamples, k.chromaZero), k.chromaRange);
    const __m256 cr = _mm256_div_ps(_mm256_sub_ps(redSamples, k.chromaZero), k.chromaRange);
    return {_mm256_mul_ps(k.redFromCr, cr), _mm256_mul_ps(k.greenFromCb, cb), _mm256_mul_ps(k.greenFromCr, cr),
            _mm256_mul_ps(k.blueFromCb, cb)};
}

// _mm256_cvtps_epi32 rounds in the current MXCSR mode. Under the default round-to-nearest-even
// this matches nearbyint in levelOf.
__attribute__((target("avx2"))) inline __m256i levelsAvx2(const Avx2Constants& k, __m256 value) {
    return _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_min_ps(_mm256_max_ps(value, k.zero), k.one), k.levelMax));
}

__attribute__((target("avx2"))) inline void storePixelsAvx2(const Avx2Constants& k, __m256 lumaSamples,
                                                            const Avx2Terms& terms, std::uint8_t* out) {
    // The luma clamp as max then min, before any chroma term is added, as in the scalar loop.
    const __m256 y = _mm256_min_ps(
        _mm256_max_ps(_mm256_div_ps(_mm256_sub_ps(lumaSamples, k.lumaBlack), k.lumaRange), k.zero), k.one);
    const __m256 red = _mm256_add_ps(y, terms.red);
    // Two separate subtractions in the scalar order, y - greenFromBlue first.
    const __m256 green = _mm256_sub_ps(_mm256_sub_ps(y, terms.greenFromBlue), terms.greenFromRed);
    const __m256 blue = _mm256_add_ps(y, terms.blue);
    const __m256i pixels =
        _mm256_or_si256(_mm256_or_si256(_mm256_sll_epi32(levelsAvx2(k, red), k.redShift),
                                        _mm256_sll_epi32(levelsAvx2(k, green), k.greenShift)),
                        _mm256_or_si256(_mm256_sll_epi32(levelsAvx2(k, blue), k.blueShift), k.fixedBits));
    // Eight pixels, 32 bytes, stored unaligned.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), pixels);
}

// Each chroma term twice over: lanes 0..3 for pixels 0..7, lanes 4..7 for pixels 8..15.
__attribute__((target("avx2"))) inline Avx2Terms pairedAvx2(const Avx2Terms& terms, __m256i order) {
    // permutevar8x32 takes the source first and the lane indices second; lane i of the result is
    // lane order[i] of the source.
    return {_mm256_permutevar8x32_ps(terms.red, order), _mm256_permutevar8x32_ps(terms.greenFromBlue, order),
            _mm256_permutevar8x32_ps(terms.greenFromRed, order), _mm256_permutevar8x32_ps(terms.blue, order)};
}

// Fills k once per row and walks the row in vector blocks from x = 0. The scalar loop then
// finishes whatever is left from the same x.
__attribute__((target("avx2"))) void convertRowAvx2(const PlanePixelRow& row) {
    const WindowPixelLayout& layout = row.layout;
    const Avx2Constants k{_mm256_setzero_ps(),
                          _mm256_set1_ps(1.0F),
                          _mm256_set1_ps(lumaBlack),
                          _mm256_set1_ps(lumaRange),
                          _mm256_set1_ps(chromaZero),
                          _mm256_set1_ps(chromaRange),
                          _mm256_set1_ps(redFromCr),
                          _mm256_set1_ps(greenFromCb),
                          _mm256_set1_ps(greenFromCr),
                          _mm256_set1_ps(blueFromCb),
                          _mm256_set1_ps(static_cast<float>((1u << layout.bits) - 1)),
                          _mm_cvtsi32_si128(static_cast<int>(layout.redShift)),
                          _mm_cvtsi32_si128(static_cast<int>(layout.greenShift)),
                          _mm_cvtsi32_si128(static_cast<int>(layout.blueShift)),
                          _mm256_set1_epi32(static_cast<int>(layout.fixedBits))};
    // Shared by both vector loops and the scalar tail, so the tail starts exactly where the blocks
    // stop.
    std::uint32_t x = 0;
    if (row.halfChroma) {
        // Lane i takes chroma lane i / 2, so each pair of pixels shares one set of terms.
        const __m256i firstHalf = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
        const __m256i secondHalf = _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7);
        // Sixteen pixels need eight chroma samples, one 16-byte load per chroma plane. Luma takes
        // two loads, the second 16 bytes (eight pixels) further on, and the second store goes 32
        // bytes further out. x is always a multiple of 16 here, so x / 2 is exact.
        for (; x + 16 <= row.width; x += 16) {
            // Chroma samples x/2 .. x/2 + 7 sit at byte x of their planes.
            const Avx2Terms terms = chromaTermsAvx2(k, samplesAvx2(row.blue + x), samplesAvx2(row.red + x));
            storePixelsAvx2(k, samplesAvx2(row.luma + std::size_t{x} * 2), pairedAvx2(terms, firstHalf),
                            row.pixels + std::size_t{x} * 4);
            storePixelsAvx2(k, samplesAvx2(row.luma + std::size_t{x} * 2 + 16), pairedAvx2(terms, secondHalf),
                            row.pixels + std::size_t{x} * 4 + 32);
        }
    } else {
        // With full chroma all three planes advance at the same byte offset, 2 bytes per pixel.
        for (; x + 8 <= row.width; x += 8) {
            const std::size_t at = std::size_t{x} * 2;
            const Avx2Terms terms = chromaTermsAvx2(k, samplesAvx2(row.blue + at), samplesAvx2(row.red + at));
            storePixelsAvx2(k, samplesAvx2(row.luma + at), terms, row.pixels + std::size_t{x} * 4);
        }
    }
    // For example, width 21 with 4:2:2 chroma runs one vector block for pixels 0 to 15, then
    // pixels 16 to 20 here. Because x is even, pixel 16 still takes chroma sample 8.
    convertPixels(row, x);
}

// The AVX2 form's operations on sixteen pixels per vector. GCC 12's AVX-512 intrinsics start from an
// undefined vector that its own uninitialised-use check then reports.
#pragma GCC diagnostic push
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// The AVX2 constants widened to sixteen lanes, with the same shift-count form.
struct Avx512Constants {
    __m512 zero;
    __m512 one;
    __m512 lumaBlack;
    __m512 lumaRange;
    __m512 chromaZero;
    __m512 chromaRange;
    __m512 redFromCr;
    __m512 greenFromCb;
    __m512 greenFromCr;
    __m512 blueFromCb;
    __m512 levelMax;
    __m128i redShift;
    __m128i greenShift;
    __m128i blueShift;
    __m512i fixedBits;
};

struct Avx512Terms {
    __m512 red;
    __m512 greenFromBlue;
    __m512 greenFromRed;
    __m512 blue;
};

// Reads 32 bytes, sixteen samples, unaligned.
__attribute__((target("avx512f"))) inline __m512 samplesAvx512(const std::uint8_t* samples) {
    return _mm512_cvtepi32_ps(_mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(samples))));
}

__attribute__((target("avx512f"))) inline Avx512Terms chromaTermsAvx512(const Avx512Constants& k, __m512 blueSamples,
                                                                        __m512 redSamples) {
    const __m512 cb = _mm512_div_ps(_mm512_sub_ps(blueSamples, k.chromaZero), k.chromaRange);
    const __m512 cr = _mm512_div_ps(_mm512_sub_ps(redSamples, k.chromaZero), k.chromaRange);
    return {_mm512_mul_ps(k.redFromCr, cr), _mm512_mul_ps(k.greenFromCb, cb), _mm512_mul_ps(k.greenFromCr, cr),
            _mm512_mul_ps(k.blueFromCb, cb)};
}

// _mm512_cvtps_epi32 also rounds in the current MXCSR mode, matching levelOf.
__attribute__((target("avx512f"))) inline __m512i levelsAvx512(const Avx512Constants& k, __m512 value) {
    return _mm512_cvtps_epi32(_mm512_mul_ps(_mm512_min_ps(_mm512_max_ps(value, k.zero), k.one), k.levelMax));
}

__attribute__((target("avx512f"))) inline void storePixelsAvx512(const Avx512Constants& k, __m512 lumaSamples,
                                                                 const Avx512Terms& terms, std::uint8_t* out) {
    const __m512 y = _mm512_min_ps(
        _mm512_max_ps(_mm512_div_ps(_mm512_sub_ps(lumaSamples, k.lumaBlack), k.lumaRange), k.zero), k.one);
    const __m512 red = _mm512_add_ps(y, terms.red);
    const __m512 green = _mm512_sub_ps(_mm512_sub_ps(y, terms.greenFromBlue), terms.greenFromRed);
    const __m512 blue = _mm512_add_ps(y, terms.blue);
    const __m512i pixels =
        _mm512_or_si512(_mm512_or_si512(_mm512_sll_epi32(levelsAvx512(k, red), k.redShift),
                                        _mm512_sll_epi32(levelsAvx512(k, green), k.greenShift)),
                        _mm512_or_si512(_mm512_sll_epi32(levelsAvx512(k, blue), k.blueShift), k.fixedBits));
    // Sixteen pixels, 64 bytes, stored unaligned.
    _mm512_storeu_si512(out, pixels);
}

__attribute__((target("avx512f"))) inline Avx512Terms pairedAvx512(const Avx512Terms& terms, __m512i order) {
    // Unlike the AVX2 permute, _mm512_permutexvar_ps takes the index vector first.
    return {_mm512_permutexvar_ps(order, terms.red), _mm512_permutexvar_ps(order, terms.greenFromBlue),
            _mm512_permutexvar_ps(order, terms.greenFromRed), _mm512_permutexvar_ps(order, terms.blue)};
}

// The AVX2 flow at twice the width: 32 pixels per 4:2:2 block, 16 per full-chroma block, then the
// scalar tail from x.
__attribute__((target("avx512f"))) void convertRowAvx512(const PlanePixelRow& row) {
    const WindowPixelLayout& layout = row.layout;
    const Avx512Constants k{_mm512_setzero_ps(),
                            _mm512_set1_ps(1.0F),
                            _mm512_set1_ps(lumaBlack),
                            _mm512_set1_ps(lumaRange),
                            _mm512_set1_ps(chromaZero),
                            _mm512_set1_ps(chromaRange),
                            _mm512_set1_ps(redFromCr),
                            _mm512_set1_ps(greenFromCb),
                            _mm512_set1_ps(greenFromCr),
                            _mm512_set1_ps(blueFromCb),
                            _mm512_set1_ps(static_cast<float>((1u << layout.bits) - 1)),
                            _mm_cvtsi32_si128(static_cast<int>(layout.redShift)),
                            _mm_cvtsi32_si128(static_cast<int>(layout.greenShift)),
                            _mm_cvtsi32_si128(static_cast<int>(layout.blueShift)),
                            _mm512_set1_epi32(static_cast<int>(layout.fixedBits))};
    std::uint32_t x = 0;
    if (row.halfChroma) {
        // Lane i takes chroma lane i / 2, spread over the sixteen chroma lanes loaded per block.
        const __m512i firstHalf = _mm512_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
        const __m512i secondHalf = _mm512_setr_epi32(8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14, 15, 15);
        // Sixteen chroma samples start at byte x. Luma's second load is 32 bytes (sixteen pixels)
        // on, and the second store is 64 bytes on.
        for (; x + 32 <= row.width; x += 32) {
            const Avx512Terms terms = chromaTermsAvx512(k, samplesAvx512(row.blue + x), samplesAvx512(row.red + x));
            storePixelsAvx512(k, samplesAvx512(row.luma + std::size_t{x} * 2), pairedAvx512(terms, firstHalf),
                              row.pixels + std::size_t{x} * 4);
            storePixelsAvx512(k, samplesAvx512(row.luma + std::size_t{x} * 2 + 32), pairedAvx512(terms, secondHalf),
                              row.pixels + std::size_t{x} * 4 + 64);
        }
    } else {
        for (; x + 16 <= row.width; x += 16) {
            const std::size_t at = std::size_t{x} * 2;
            const Avx512Terms terms = chromaTermsAvx512(k, samplesAvx512(row.blue + at), samplesAvx512(row.red + at));
            storePixelsAvx512(k, samplesAvx512(row.luma + at), terms, row.pixels + std::size_t{x} * 4);
        }
    }
    convertPixels(row, x);
}
#pragma GCC diagnostic pop
#endif

}  // namespace

// Function-local statics are built once, on first call. AVX-512 is tested first because its mask
// also holds AVX2. Off x86-64 the scalar form is always returned.
const PlanePixelKernels& planePixelKernels(CpuFeatureMask features) {
    static const PlanePixelKernels scalar{convertRowScalar, "scalar"};
#if defined(__x86_64__)
    static const PlanePixelKernels avx2{convertRowAvx2, "avx2"};
    static const PlanePixelKernels avx512{convertRowAvx512, "avx512"};
    if (features.has(kPlanePixelAvx512Features)) {
        return avx512;
    }
    if (features.has(kPlanePixelAvx2Features)) {
        return avx2;
    }
#endif
    return scalar;
}

}  // namespace vexlor::xs
