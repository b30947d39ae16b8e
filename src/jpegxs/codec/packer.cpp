#include "jpegxs/codec/packer.h"

#include "jpegxs/codec/gcli.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

namespace vexlor::xs {
namespace {

// Spreads the 8 bits of a byte to every fourth bit of a 32-bit word.
constexpr std::array<std::uint32_t, 256> makeSpreadTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t v = 0; v < 256; ++v) {
        std::uint32_t spread = 0;
        for (std::uint32_t bit = 0; bit < 8; ++bit) spread |= ((v >> bit) & 1u) << (4 * bit);
        table[v] = spread;
    }
    return table;
}
constexpr std::array<std::uint32_t, 256> kSpread = makeSpreadTable();

// The unary bit-plane count codes of two groups, x0 then x1 (each at most 15): x ones and a zero apiece.
struct UnaryPair {
    std::uint32_t code;
    std::uint32_t bits;
};

constexpr std::array<UnaryPair, 256> makeUnaryPairs() {
    std::array<UnaryPair, 256> table{};
    for (std::uint32_t x0 = 0; x0 < 16; ++x0) {
        for (std::uint32_t x1 = 0; x1 < 16; ++x1) {
            const std::uint32_t first = ((1u << x0) - 1u) << 1;
            const std::uint32_t second = ((1u << x1) - 1u) << 1;
            table[x0 << 4 | x1] = {first << (x1 + 1) | second, x0 + x1 + 2};
        }
    }
    return table;
}
constexpr std::array<UnaryPair, 256> kUnaryPairs = makeUnaryPairs();

inline std::uint64_t spread15(std::uint32_t q) {
    return kSpread[q & 0xff] | static_cast<std::uint64_t>(kSpread[(q >> 8) & 0xff]) << 32;
}

void checkLength(std::size_t written, std::size_t expected) {
    if (written != expected) {
        throw std::logic_error("JPEG XS packer wrote a sub-packet of another length than its model");
    }
}

// Quantised magnitudes of a group, each with its sign bit just above its M - T planes (only when the magnitude
// is not 0), all zero when M <= T: interleaving the four then gives the group's data field.
inline void quantizeGroup(const std::uint16_t* __restrict c, unsigned m, unsigned t, bool uniform,
                          std::uint32_t* __restrict q) {
    const bool coded = m > t;
    const unsigned zeta = coded ? m - t + 1 : 1;
    for (std::size_t i = 0; i < 4; ++i) {
        const std::uint32_t word = c[i];
        const std::uint32_t a = word & 0x7fffu;
        std::uint32_t v = uniform ? ((a << zeta) - a + (1u << m)) >> (m + 1) : a >> t;
        v = coded ? v : 0u;
        q[i] = v | (v != 0 ? (word >> 15) << (m - t) : 0u);
    }
}

inline void quantizeLineBody(const std::uint16_t* c, const std::uint8_t* gcli, std::size_t groups, unsigned t,
                             JxsQuantizer quantizer, std::uint64_t* codes) {
    const bool uniform = quantizer == JxsQuantizer::uniform;
    for (std::size_t g = 0; g < groups; ++g) {
        std::uint32_t q[4];
        quantizeGroup(c + 4 * g, gcli[g], t, uniform, q);
        codes[g] = jxsInterleaveGroup(q[0], q[1], q[2], q[3]);
    }
}

// The interleave with the bit-deposit instruction: coefficient i's bit j lands at bit 4j + 3 - i.
__attribute__((target("bmi2"), always_inline)) inline std::uint64_t interleavePdep(std::uint64_t words) {
    return _pdep_u64(words, 0x8888888888888888ULL) | _pdep_u64(words >> 16, 0x4444444444444444ULL) |
           _pdep_u64(words >> 32, 0x2222222222222222ULL) | _pdep_u64(words >> 48, 0x1111111111111111ULL);
}

// Sixteen coefficients (four groups) per step in 32-bit lanes with per-lane shifts. With sigMax, steps inside
// significance groups without data are skipped and leave their codes unwritten (the writer skips them too).
__attribute__((target("avx2,bmi2"))) void quantizeLineAvx2(const std::uint16_t* c, const std::uint8_t* gcli,
                                                           std::size_t groups, unsigned t, JxsQuantizer quantizer,
                                                           const JxsLineCodes& lineCodes, const std::uint8_t* sigMax) {
    std::uint64_t* const codes = lineCodes.groups;
    const bool uniform = quantizer == JxsQuantizer::uniform;
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i tv = _mm256_set1_epi32(static_cast<int>(t));
    const __m256i magnitudeMask = _mm256_set1_epi32(0x7fff);
    const __m128i replicate = _mm_setr_epi8(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
    std::size_t g = 0;
    for (; g + 4 <= groups; g += 4) {
        if (sigMax != nullptr && sigMax[g / kJxsSignificanceGroup] <= t) {
            continue;
        }
        std::uint32_t packedGcli;
        std::memcpy(&packedGcli, gcli + g, 4);
        const __m128i m16 = _mm_shuffle_epi8(_mm_cvtsi32_si128(static_cast<int>(packedGcli)), replicate);
        const __m128i words16 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 4 * g));
        const __m128i words16b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 4 * g + 8));
        __m256i out[2];
        for (int half = 0; half < 2; ++half) {
            const __m256i m = _mm256_cvtepu8_epi32(half == 0 ? m16 : _mm_srli_si128(m16, 8));
            const __m256i word = _mm256_cvtepu16_epi32(half == 0 ? words16 : words16b);
            const __m256i a = _mm256_and_si256(word, magnitudeMask);
            const __m256i coded = _mm256_cmpgt_epi32(m, tv);
            __m256i v;
            if (uniform) {
                const __m256i zeta = _mm256_max_epi32(_mm256_add_epi32(_mm256_sub_epi32(m, tv), one), one);
                const __m256i scaled = _mm256_sub_epi32(_mm256_sllv_epi32(a, zeta), a);
                v = _mm256_srlv_epi32(_mm256_add_epi32(scaled, _mm256_sllv_epi32(one, m)), _mm256_add_epi32(m, one));
            } else {
                v = _mm256_srl_epi32(a, _mm_cvtsi32_si128(static_cast<int>(t)));
            }
            v = _mm256_and_si256(v, coded);
            const __m256i nonZero =
                _mm256_xor_si256(_mm256_cmpeq_epi32(v, _mm256_setzero_si256()), _mm256_set1_epi32(-1));
            // Negative shift counts of uncoded lanes shift everything out; their v is 0 anyway.
            const __m256i sign = _mm256_sllv_epi32(_mm256_srli_epi32(word, 15), _mm256_sub_epi32(m, tv));
            out[half] = _mm256_or_si256(v, _mm256_and_si256(sign, nonZero));
        }
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(out[0], out[1]), 0xd8);
        alignas(32) std::uint64_t groupWords[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(groupWords), packed);
        for (std::size_t k = 0; k < 4; ++k) codes[g + k] = interleavePdep(groupWords[k]);
    }
    quantizeLineBody(c + 4 * g, gcli + g, groups - g, t, quantizer, codes + g);
}

XS_BEGIN_AVX512_INTRINSICS

// The interleave as bit-matrix moves, eight groups at a time. Per byte, gf2p8affine with kUnzipBits moves the
// even bits to the low nibble and the odd ones to the high nibble; nibble swaps then give each coefficient a byte
// of its even planes and a byte of its odd planes; a group's eight such bytes, ordered odd(0..3) then even(0..3),
// form an 8x8 bit matrix whose transpose (gf2p8affine with the matrix as data) is the group's data field.
constexpr std::uint64_t kUnzipBits = [] {
    constexpr unsigned source[8] = {0, 2, 4, 6, 1, 3, 5, 7};  // result bit i takes bit source[i]
    std::uint64_t matrix = 0;
    for (unsigned i = 0; i < 8; ++i) matrix |= std::uint64_t{1u << source[i]} << (8 * (7 - i));
    return matrix;
}();
constexpr std::uint64_t kTransposeBits = 0x8040201008040201ULL;  // byte k holds bit k

XS_TARGET_AVX512 inline __m512i interleaveGroupsAvx512(__m512i words) {
    const __m512i unzipped = _mm512_gf2p8affine_epi64_epi8(words, _mm512_set1_epi64(kUnzipBits), 0);
    // Per word: the low byte gathers the even planes (both low nibbles), the high byte the odd planes.
    const __m512i right = _mm512_srli_epi16(unzipped, 4);
    const __m512i left = _mm512_slli_epi16(unzipped, 4);
    __m512i split = _mm512_ternarylogic_epi64(_mm512_set1_epi16(static_cast<short>(0xf00f)), unzipped, right, 0xca);
    split = _mm512_ternarylogic_epi64(_mm512_set1_epi16(0x0f00), left, split, 0xca);
    const __m512i rowOrder =
        _mm512_broadcast_i32x4(_mm_setr_epi8(1, 3, 5, 7, 0, 2, 4, 6, 9, 11, 13, 15, 8, 10, 12, 14));
    const __m512i rows = _mm512_shuffle_epi8(split, rowOrder);
    return _mm512_gf2p8affine_epi64_epi8(_mm512_set1_epi64(static_cast<long long>(kTransposeBits)), rows, 0);
}

// The eight codes of a significance group as one number, their first at the top, and its length: at usual rates
// most significance groups carry fewer than 57 bits, which the writer then appends at once.
XS_TARGET_AVX512 inline void mergeGroupCodesAvx512(__m512i codes, const std::uint8_t* gcli, unsigned t,
                                                   std::uint64_t& merged, std::uint16_t& mergedBits) {
    const __m512i planes = _mm512_subs_epu8(
        _mm512_cvtepu8_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(gcli))), _mm512_set1_epi64(t));
    const __m512i bits = _mm512_maskz_add_epi64(_mm512_test_epi64_mask(planes, planes), _mm512_slli_epi64(planes, 2),
                                                _mm512_set1_epi64(4));
    // Suffix sums: lane g gets the bits of groups g .. 7.
    const __m512i zero = _mm512_setzero_si512();
    __m512i after = _mm512_add_epi64(bits, _mm512_alignr_epi64(zero, bits, 1));
    after = _mm512_add_epi64(after, _mm512_alignr_epi64(zero, after, 2));
    after = _mm512_add_epi64(after, _mm512_alignr_epi64(zero, after, 4));
    mergedBits = static_cast<std::uint16_t>(_mm_cvtsi128_si64(_mm512_castsi512_si128(after)));
    merged =
        static_cast<std::uint64_t>(_mm512_reduce_or_epi64(_mm512_sllv_epi64(codes, _mm512_sub_epi64(after, bits))));
}

// Eight groups (32 coefficients, one significance group) per step, all in 16-bit lanes. The uniform quantiser's
// (a * (2^(M-T+1) - 1) + 2^M) >> (M + 1) is (a >> T) plus one exactly when (a mod 2^T) << (M - T + 1) reaches
// 2^M + a; since a < 2^M <= 2^15, both sides fit 16 unsigned bits.
XS_TARGET_AVX512 void quantizeLineAvx512(const std::uint16_t* c, const std::uint8_t* gcli, std::size_t groups,
                                         unsigned t, JxsQuantizer quantizer, const JxsLineCodes& lineCodes,
                                         const std::uint8_t* sigMax) {
    std::uint64_t* const codes = lineCodes.groups;
    static_assert(kJxsSignificanceGroup == 8, "one step is one significance group");
    const bool uniform = quantizer == JxsQuantizer::uniform;
    const __m512i one = _mm512_set1_epi16(1);
    const __m512i tv = _mm512_set1_epi16(static_cast<short>(t));
    const __m512i remainderMask = _mm512_set1_epi16(static_cast<short>((1u << t) - 1));
    const __m128i shiftT = _mm_cvtsi32_si128(static_cast<int>(t));
    // Word i of 32 takes the GCLI of group i / 4 in its low byte; the high bytes are masked to zero.
    alignas(64) static constexpr auto kReplicateIndex = [] {
        std::array<std::uint8_t, 64> index{};
        for (unsigned i = 0; i < 64; ++i) index[i] = static_cast<std::uint8_t>(i / 8);
        return index;
    }();
    const __m512i replicate = _mm512_load_si512(kReplicateIndex.data());
    std::size_t g = 0;
    for (; g + 8 <= groups; g += 8) {
        if (sigMax != nullptr && sigMax[g / kJxsSignificanceGroup] <= t) {
            continue;
        }
        const __m512i gcliBytes = _mm512_castsi128_si512(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(gcli + g)));
        const __m512i m = _mm512_maskz_permutexvar_epi8(0x5555555555555555ULL, replicate, gcliBytes);
        const __m512i word = _mm512_loadu_si512(c + 4 * g);
        const __m512i a = _mm512_and_si512(word, _mm512_set1_epi16(0x7fff));
        const __mmask32 coded = _mm512_cmpgt_epu16_mask(m, tv);
        __m512i v = _mm512_srl_epi16(a, shiftT);
        if (uniform) {
            const __m512i planesPlusOne = _mm512_add_epi16(_mm512_sub_epi16(m, tv), one);
            const __m512i scaledRemainder = _mm512_sllv_epi16(_mm512_and_si512(a, remainderMask), planesPlusOne);
            const __m512i threshold = _mm512_add_epi16(_mm512_sllv_epi16(one, m), a);
            v = _mm512_mask_add_epi16(v, _mm512_cmpge_epu16_mask(scaledRemainder, threshold), v, one);
        }
        v = _mm512_maskz_mov_epi16(coded, v);
        // Uncoded lanes have M - T wrapped to a count above 15, which shifts everything out; their v is 0 anyway.
        const __m512i sign = _mm512_sllv_epi16(_mm512_srli_epi16(word, 15), _mm512_sub_epi16(m, tv));
        v = _mm512_or_si512(v, _mm512_maskz_mov_epi16(_mm512_test_epi16_mask(v, v), sign));
        const __m512i groupCodes = interleaveGroupsAvx512(v);
        _mm512_storeu_si512(codes + g, groupCodes);
        const std::size_t s = g / kJxsSignificanceGroup;
        mergeGroupCodesAvx512(groupCodes, gcli + g, t, lineCodes.merged[s], lineCodes.mergedBits[s]);
    }
    quantizeLineBody(c + 4 * g, gcli + g, groups - g, t, quantizer, codes + g);
}

XS_END_AVX512_INTRINSICS

// Every code written, sigMax or not.
void quantizeLineScalar(const std::uint16_t* c, const std::uint8_t* gcli, std::size_t groups, unsigned t,
                        JxsQuantizer quantizer, const JxsLineCodes& codes, const std::uint8_t*) {
    quantizeLineBody(c, gcli, groups, t, quantizer, codes.groups);
}

inline void planesAboveBody(const std::uint8_t* __restrict gcli, std::size_t groups, unsigned t,
                            std::uint8_t* __restrict planes) {
    for (std::size_t g = 0; g < groups; ++g) planes[g] = static_cast<std::uint8_t>(gcli[g] > t ? gcli[g] - t : 0);
}

inline void fieldBitsBody(const std::uint8_t* __restrict gcli, std::size_t groups, unsigned t,
                          std::uint8_t* __restrict bits) {
    for (std::size_t g = 0; g < groups; ++g) {
        bits[g] = static_cast<std::uint8_t>(gcli[g] > t ? 4 * (gcli[g] - t) + 4 : 0);
    }
}

__attribute__((target("avx2"))) void planesAboveAvx2(const std::uint8_t* gcli, std::size_t groups, unsigned t,
                                                     std::uint8_t* planes) {
    planesAboveBody(gcli, groups, t, planes);
}

__attribute__((target("avx2"))) void fieldBitsAvx2(const std::uint8_t* gcli, std::size_t groups, unsigned t,
                                                   std::uint8_t* bits) {
    fieldBitsBody(gcli, groups, t, bits);
}

XS_BEGIN_AVX512_INTRINSICS

// Sixty-four groups per step, the last one masked: lines are short, and a plain loop's scalar remainder of up to
// 63 groups would cost more than its vector body.
XS_TARGET_AVX512 void planesAboveAvx512(const std::uint8_t* gcli, std::size_t groups, unsigned t,
                                        std::uint8_t* planes) {
    const __m512i tv = _mm512_set1_epi8(static_cast<char>(t));
    for (std::size_t g = 0; g < groups; g += 64) {
        const std::size_t count = std::min<std::size_t>(64, groups - g);
        const __mmask64 lanes = count == 64 ? ~__mmask64{0} : (__mmask64{1} << count) - 1;
        const __m512i m = _mm512_maskz_loadu_epi8(lanes, gcli + g);
        _mm512_mask_storeu_epi8(planes + g, lanes, _mm512_subs_epu8(m, tv));
    }
}

XS_TARGET_AVX512 void fieldBitsAvx512(const std::uint8_t* gcli, std::size_t groups, unsigned t, std::uint8_t* bits) {
    const __m512i tv = _mm512_set1_epi8(static_cast<char>(t));
    const __m512i signs = _mm512_set1_epi8(4);
    for (std::size_t g = 0; g < groups; g += 64) {
        const std::size_t count = std::min<std::size_t>(64, groups - g);
        const __mmask64 lanes = count == 64 ? ~__mmask64{0} : (__mmask64{1} << count) - 1;
        const __m512i planes = _mm512_subs_epu8(_mm512_maskz_loadu_epi8(lanes, gcli + g), tv);
        // 4 * planes + 4 where there are planes; shifted in 16-bit lanes, as bytes have no shift of their own,
        // which is exact for counts below 64.
        const __m512i field =
            _mm512_maskz_add_epi8(_mm512_test_epi8_mask(planes, planes), _mm512_slli_epi16(planes, 2), signs);
        _mm512_mask_storeu_epi8(bits + g, lanes, field);
    }
}

XS_END_AVX512_INTRINSICS

void planesAboveScalar(const std::uint8_t* gcli, std::size_t groups, unsigned t, std::uint8_t* planes) {
    planesAboveBody(gcli, groups, t, planes);
}

void fieldBitsScalar(const std::uint8_t* gcli, std::size_t groups, unsigned t, std::uint8_t* bits) {
    fieldBitsBody(gcli, groups, t, bits);
}

// Within a significance group that has data, an uncoded group has a zero code and zero bits: it writes nothing,
// without a branch. Significance groups without data (flat picture areas come in runs) are skipped.
template <bool merged>
[[gnu::always_inline]] inline void writeGroupCodesBody(JxsBitWriter& shared, const JxsLineCodes& lineCodes,
                                                       const std::uint8_t* bits, const std::uint8_t* sigMax,
                                                       std::size_t groups, unsigned t) {
    const std::uint64_t* codes = lineCodes.groups;
    JxsBitWriter writer = shared;  // a local copy stays in registers
    writer.flushWholeBytes();
    for (std::size_t first = 0; first < groups; first += kJxsSignificanceGroup) {
        if (sigMax[first / kJxsSignificanceGroup] <= t) {
            continue;
        }
        const std::size_t end = std::min(first + kJxsSignificanceGroup, groups);
        if constexpr (merged) {
            const std::size_t s = first / kJxsSignificanceGroup;
            if (end - first == kJxsSignificanceGroup && lineCodes.mergedBits[s] <= 56) {
                writer.putBytewise(lineCodes.merged[s], lineCodes.mergedBits[s]);
                continue;
            }
        }
        for (std::size_t g = first; g < end; ++g) writer.putBytewise(codes[g], bits[g]);
    }
    shared = writer;
}

void writeGroupCodesScalar(JxsBitWriter& writer, const JxsLineCodes& codes, const std::uint8_t* bits,
                           const std::uint8_t* sigMax, std::size_t groups, unsigned t) {
    writeGroupCodesBody<false>(writer, codes, bits, sigMax, groups, t);
}

// The same with BMI2's shifts, which take their count from any register: fewer moves in the writer's chain.
__attribute__((target("bmi2"))) void writeGroupCodesBmi2(JxsBitWriter& writer, const JxsLineCodes& codes,
                                                         const std::uint8_t* bits, const std::uint8_t* sigMax,
                                                         std::size_t groups, unsigned t) {
    writeGroupCodesBody<false>(writer, codes, bits, sigMax, groups, t);
}

// With the merged codes the AVX-512 quantiser leaves for each whole significance group.
__attribute__((target("bmi2"))) void writeMergedGroupCodesBmi2(JxsBitWriter& writer, const JxsLineCodes& codes,
                                                               const std::uint8_t* bits, const std::uint8_t* sigMax,
                                                               std::size_t groups, unsigned t) {
    writeGroupCodesBody<true>(writer, codes, bits, sigMax, groups, t);
}

void writeLineData(const JxsPackingKernels& kernels, JxsBitWriter& writer, const JxsPlanLine& line,
                   const JxsPrecinctCoefficients& data, unsigned t, JxsQuantizer quantizer) {
    const std::uint16_t* coefficients = data.coefficients + line.coefficientOffset;
    const std::uint8_t* gcli = data.gcli + line.gcliOffset;
    const std::uint8_t* sigMax = data.sigMax + line.sigMaxOffset;
    kernels.fieldBits(gcli, line.groups, t, data.groupScratch);
    kernels.quantizeLine(coefficients, gcli, line.groups, t, quantizer, data.codes, sigMax);
    kernels.writeGroupCodes(writer, data.codes, data.groupScratch, sigMax, line.groups, t);
}

// The unary bit-plane counts of a line's groups, all of them or only those of significance groups with data: four
// codes joined into one append, two at a time from a table of code pairs.
// The unary codes of groups first .. end: four joined into one append, two at a time from a table of code pairs.
[[gnu::always_inline]] inline void writeUnaryCodes(JxsBitWriter& writer, const std::uint8_t* planes,
                                                   std::uint32_t first, std::uint32_t end) {
    std::uint32_t g = first;
    for (; g + 4 <= end; g += 4) {
        const UnaryPair& a = kUnaryPairs[planes[g] << 4 | planes[g + 1]];
        const UnaryPair& b = kUnaryPairs[planes[g + 2] << 4 | planes[g + 3]];
        writer.putBytewise(static_cast<std::uint64_t>(a.code) << b.bits | b.code, a.bits + b.bits);
    }
    for (; g < end; ++g) {
        const unsigned x = planes[g];
        writer.putBytewise(((1u << x) - 1u) << 1, x + 1);
    }
}

// The unary bit-plane counts of a line's groups, all of them or only those of significance groups with data.
[[gnu::always_inline]] inline void writeCountsBody(JxsBitWriter& shared, const std::uint8_t* planes,
                                                   const std::uint8_t* sigMax, std::uint32_t groups,
                                                   std::uint32_t significanceGroups, unsigned t, bool significance) {
    JxsBitWriter writer = shared;
    writer.flushWholeBytes();
    for (std::uint32_t s = 0; s < significanceGroups; ++s) {
        if (significance && sigMax[s] <= t) continue;
        const std::uint32_t first = s * kJxsSignificanceGroup;
        writeUnaryCodes(writer, planes, first, std::min<std::uint32_t>(first + kJxsSignificanceGroup, groups));
    }
    shared = writer;
}

void writeCountsScalar(JxsBitWriter& writer, const std::uint8_t* planes, const std::uint8_t* sigMax,
                       std::uint32_t groups, std::uint32_t significanceGroups, unsigned t, bool significance) {
    writeCountsBody(writer, planes, sigMax, groups, significanceGroups, t, significance);
}

__attribute__((target("bmi2"))) void writeCountsBmi2(JxsBitWriter& writer, const std::uint8_t* planes,
                                                     const std::uint8_t* sigMax, std::uint32_t groups,
                                                     std::uint32_t significanceGroups, unsigned t, bool significance) {
    writeCountsBody(writer, planes, sigMax, groups, significanceGroups, t, significance);
}

XS_BEGIN_AVX512_INTRINSICS

// Eight groups' unary codes as one number, the first at the top, with their length (see mergeGroupCodesAvx512).
XS_TARGET_AVX512 inline std::uint64_t mergeCountsAvx512(const std::uint8_t* planes, unsigned& mergedBits) {
    const __m512i x = _mm512_cvtepu8_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(planes)));
    const __m512i two = _mm512_set1_epi64(2);
    const __m512i codes = _mm512_sub_epi64(_mm512_sllv_epi64(two, x), two);
    const __m512i bits = _mm512_add_epi64(x, _mm512_set1_epi64(1));
    const __m512i zero = _mm512_setzero_si512();
    __m512i after = _mm512_add_epi64(bits, _mm512_alignr_epi64(zero, bits, 1));
    after = _mm512_add_epi64(after, _mm512_alignr_epi64(zero, after, 2));
    after = _mm512_add_epi64(after, _mm512_alignr_epi64(zero, after, 4));
    mergedBits = static_cast<unsigned>(_mm_cvtsi128_si64(_mm512_castsi512_si128(after)));
    return static_cast<std::uint64_t>(_mm512_reduce_or_epi64(_mm512_sllv_epi64(codes, _mm512_sub_epi64(after, bits))));
}

// As writeCountsBody, with whole significance groups appended at once when their eight codes fit 56 bits.
XS_TARGET_AVX512 void writeCountsAvx512(JxsBitWriter& shared, const std::uint8_t* planes, const std::uint8_t* sigMax,
                                        std::uint32_t groups, std::uint32_t significanceGroups, unsigned t,
                                        bool significance) {
    JxsBitWriter writer = shared;
    writer.flushWholeBytes();
    for (std::uint32_t s = 0; s < significanceGroups; ++s) {
        if (significance && sigMax[s] <= t) continue;
        const std::uint32_t first = s * kJxsSignificanceGroup;
        const std::uint32_t end = std::min<std::uint32_t>(first + kJxsSignificanceGroup, groups);
        if (end - first == kJxsSignificanceGroup) {
            unsigned bits = 0;
            const std::uint64_t merged = mergeCountsAvx512(planes + first, bits);
            if (bits <= 56) {
                writer.putBytewise(merged, bits);
                continue;
            }
        }
        writeUnaryCodes(writer, planes, first, end);
    }
    shared = writer;
}

XS_END_AVX512_INTRINSICS

void writeLineCounts(const JxsPackingKernels& kernels, JxsBitWriter& writer, const JxsPlanLine& line,
                     const JxsPrecinctCoefficients& data, unsigned t, bool significance) {
    kernels.planesAbove(data.gcli + line.gcliOffset, line.groups, t, data.groupScratch);
    kernels.writeCounts(writer, data.groupScratch, data.sigMax + line.sigMaxOffset, line.groups,
                        line.significanceGroups, t, significance);
}

}  // namespace

const JxsPackingKernels& jxsPackingKernels(CpuFeatureMask features) {
    static const JxsPackingKernels scalar{quantizeLineScalar, planesAboveScalar, fieldBitsScalar, writeGroupCodesScalar,
                                          writeCountsScalar};
    static const JxsPackingKernels avx2{quantizeLineAvx2, planesAboveAvx2, fieldBitsAvx2, writeGroupCodesBmi2,
                                        writeCountsBmi2};
    static const JxsPackingKernels avx512{quantizeLineAvx512, planesAboveAvx512, fieldBitsAvx512,
                                          writeMergedGroupCodesBmi2, writeCountsAvx512};
    if (features.has(kAvx512Features)) return avx512;
    return features.has(kJxsPackingVectorFeatures) ? avx2 : scalar;
}

void jxsQuantizeLineScalar(const std::uint16_t* coefficients, const std::uint8_t* gcli, std::size_t groups, unsigned t,
                           JxsQuantizer quantizer, std::uint16_t* out) {
    const bool uniform = quantizer == JxsQuantizer::uniform;
    for (std::size_t k = 0; k < 4 * groups; ++k) {
        const unsigned m = gcli[k / 4];
        const std::uint32_t a = coefficients[k] & 0x7fffu;
        std::uint32_t v = 0;
        if (m > t) {
            if (uniform) {
                // The decoder rebuilds q * (2^(M-T+1) - 1) / 2^(M-T+1), shifted up by T: round to the nearest such
                // step.
                v = static_cast<std::uint32_t>((static_cast<std::uint64_t>(a) * ((2u << (m - t)) - 1) + (1u << m)) >>
                                               (m + 1));
            } else {
                v = a >> t;
            }
        }
        out[k] = static_cast<std::uint16_t>(v | (v != 0 ? (coefficients[k] >> 15) << (m - t) : 0u));
    }
}

std::uint64_t jxsInterleaveGroup(std::uint32_t q0, std::uint32_t q1, std::uint32_t q2, std::uint32_t q3) {
    return spread15(q0) << 3 | spread15(q1) << 2 | spread15(q2) << 1 | spread15(q3);
}

std::uint64_t jxsInterleaveGroupScalar(std::uint32_t q0, std::uint32_t q1, std::uint32_t q2, std::uint32_t q3) {
    const std::uint32_t q[4] = {q0, q1, q2, q3};
    std::uint64_t out = 0;
    for (unsigned plane = 0; plane < 16; ++plane) {
        for (unsigned i = 0; i < 4; ++i) out |= static_cast<std::uint64_t>((q[i] >> plane) & 1u) << (4 * plane + 3 - i);
    }
    return out;
}

std::size_t packJxsPrecinct(const JxsPackingKernels& kernels, const JxsEncodingPlan& plan,
                            const JxsPrecinctDecision& decision, std::uint32_t precinct,
                            const JxsPrecinctCoefficients& data, std::uint32_t paddedLength, std::uint8_t* out) {
    JxsBitWriter writer(out);
    writer.put(paddedLength, 24);
    writer.put(decision.q, 8);
    writer.put(decision.r, 8);
    for (std::size_t b = 0; b < plan.bands.size(); ++b) {
        if (!plan.bands[b].exists) continue;
        const bool hasLine = plan.lineExists(static_cast<std::size_t>(plan.lineOfBand[0][b]), precinct);
        writer.put(hasLine && decision.significance[b] != 0 ? 2u : 0u, 2);
    }
    writer.alignAndFlush();
    const std::size_t dataStart = writer.bytesWritten();

    for (std::size_t s = 0; s < plan.packets.size(); ++s) {
        const JxsPacketSizes& layout = decision.packets[s];
        if (!layout.present) continue;
        const JxsPlanPacket& packet = plan.packets[s];
        if (layout.dataBytes >= (1u << 15) || layout.countBytes >= (1u << 13)) {
            throw std::logic_error("JPEG XS packet exceeds its short header's lengths");
        }
        writer.put((layout.raw ? 1u : 0u) << 15 | layout.dataBytes, 16);
        writer.put(layout.countBytes, 13);
        writer.put(0, 11);
        writer.alignAndFlush();
        const auto existing = [&](std::size_t i) { return plan.lineExists(i, precinct); };

        std::size_t start = writer.bytesWritten();
        if (!layout.raw) {
            for (std::size_t i = packet.firstLine; i < packet.firstLine + packet.lineCount; ++i) {
                if (!existing(i) || decision.significance[plan.lines[i].band] == 0) continue;
                const JxsPlanLine& line = plan.lines[i];
                const std::uint8_t t = decision.truncation[line.band];
                const std::uint8_t* sigMax = data.sigMax + line.sigMaxOffset;
                for (std::uint32_t j = 0; j < line.significanceGroups; ++j) writer.put(sigMax[j] <= t ? 1u : 0u, 1);
            }
            writer.alignAndFlush();
            checkLength(writer.bytesWritten() - start, layout.significanceBytes);
        }

        start = writer.bytesWritten();
        for (std::size_t i = packet.firstLine; i < packet.firstLine + packet.lineCount; ++i) {
            if (!existing(i)) continue;
            const JxsPlanLine& line = plan.lines[i];
            if (layout.raw) {
                const std::uint8_t* gcli = data.gcli + line.gcliOffset;
                for (std::uint32_t g = 0; g < line.groups; ++g) writer.put(gcli[g], 4);
            } else {
                writeLineCounts(kernels, writer, line, data, decision.truncation[line.band],
                                decision.significance[line.band] != 0);
            }
        }
        writer.alignAndFlush();
        checkLength(writer.bytesWritten() - start, layout.countBytes);

        start = writer.bytesWritten();
        for (std::size_t i = packet.firstLine; i < packet.firstLine + packet.lineCount; ++i) {
            if (!existing(i)) continue;
            const JxsPlanLine& line = plan.lines[i];
            writeLineData(kernels, writer, line, data, decision.truncation[line.band], plan.settings.quantizer);
        }
        writer.alignAndFlush();
        checkLength(writer.bytesWritten() - start, layout.dataBytes);
    }
    const std::size_t written = writer.bytesWritten();
    const std::size_t end = dataStart + paddedLength;
    if (written > end) throw std::logic_error("JPEG XS precinct overran its length");
    for (std::uint8_t* p = out + written; p < out + end; ++p) *p = 0;
    return end;
}

}  // namespace vexlor::xs
