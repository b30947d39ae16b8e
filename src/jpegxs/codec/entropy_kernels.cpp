#include "jpegxs/codec/entropy_kernels.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "jpegxs/codec/jxs_error.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vexlor::xs {
namespace {

constexpr std::size_t kGroupSize = 4;

template <bool uniform>
inline std::uint32_t dequantize(std::uint32_t q, unsigned count, unsigned truncation) {
    if (q == 0 || truncation == 0) {
        return q;
    }
    const std::uint32_t scaled = q << truncation;
    if constexpr (!uniform) {
        return scaled | 1u << (truncation - 1);  // the middle of the quantization interval
    } else {
        const unsigned step = count - truncation + 1;
        std::uint32_t value = scaled;
        for (unsigned shift = step; shift < 32 && (scaled >> shift) != 0; shift += step) {
            value += scaled >> shift;
        }
        return value;
    }
}

template <bool inlineSigns, bool uniform>
void lineDataScalar(JxsBitReader& shared, const std::uint8_t* counts, std::size_t groups, unsigned truncation,
                    std::int16_t* out) {
    JxsBitReader reader = shared;  // a local copy stays in registers across the stores to out
    for (std::size_t group = 0; group < groups; ++group, out += kGroupSize) {
        const unsigned count = counts[group];
        if (count <= truncation) {
            out[0] = out[1] = out[2] = out[3] = 0;
            continue;
        }
        unsigned signs = 0;
        if constexpr (inlineSigns) {
            signs = reader.read(4);
        }
        std::uint32_t q[4] = {0, 0, 0, 0};
        for (unsigned plane = truncation; plane < count; ++plane) {
            const std::uint32_t bits = reader.read(4);
            for (unsigned index = 0; index < kGroupSize; ++index) {
                q[index] = q[index] << 1 | (bits >> (3 - index) & 1);
            }
        }
        for (unsigned index = 0; index < kGroupSize; ++index) {
            const auto value = static_cast<std::int32_t>(dequantize<uniform>(q[index], count, truncation));
            out[index] = static_cast<std::int16_t>((signs >> (3 - index) & 1) != 0 ? -value : value);
        }
    }
    shared = reader;
}

// Shared by both forms below: only the instructions the compiler may use differ.
[[gnu::always_inline]] inline unsigned lineCountsBody(JxsBitReader& shared, std::uint8_t* counts, std::size_t groups,
                                                      unsigned truncation, const std::uint8_t* insignificant,
                                                      unsigned significanceGroup) {
    JxsBitReader reader = shared;
    unsigned largest = 0;
    for (std::size_t first = 0, flag = 0; first < groups; first += significanceGroup, ++flag) {
        const std::size_t last = std::min<std::size_t>(first + significanceGroup, groups);
        if (insignificant != nullptr && insignificant[flag] != 0) {
            std::fill(counts + first, counts + last, static_cast<std::uint8_t>(truncation));
            largest = std::max(largest, truncation);
            continue;
        }
        for (std::size_t group = first; group < last; ++group) {
            const unsigned count = truncation + reader.unary();
            largest = std::max(largest, count);
            counts[group] = static_cast<std::uint8_t>(count);
        }
    }
    shared = reader;
    return largest;
}

unsigned lineCountsScalar(JxsBitReader& reader, std::uint8_t* counts, std::size_t groups, unsigned truncation,
                          const std::uint8_t* insignificant, unsigned significanceGroup) {
    return lineCountsBody(reader, counts, groups, truncation, insignificant, significanceGroup);
}

#if defined(__x86_64__)
// With LZCNT a unary code costs one instruction instead of a bit scan and its zero test.
__attribute__((target("lzcnt,bmi,bmi2"))) unsigned lineCountsLzcnt(JxsBitReader& reader, std::uint8_t* counts,
                                                                   std::size_t groups, unsigned truncation,
                                                                   const std::uint8_t* insignificant,
                                                                   unsigned significanceGroup) {
    return lineCountsBody(reader, counts, groups, truncation, insignificant, significanceGroup);
}

// Uniform dequantization in closed form, by truncation T and plane count M - T.
struct UniformStep {
    std::uint32_t multiple;   // sum of 2^(T - k(M - T + 1)) over k(M - T + 1) <= T
    std::uint32_t tailShift;  // the first k(M - T + 1) beyond T, less T
};

constexpr auto kUniformSteps = [] {
    std::array<std::array<UniformStep, 17>, 16> table{};
    for (unsigned truncation = 0; truncation < 16; ++truncation) {
        for (unsigned planes = 1; planes <= 16; ++planes) {
            unsigned shift = 0;
            std::uint32_t multiple = 0;
            for (; shift <= truncation; shift += planes + 1) {
                multiple += 1u << (truncation - shift);
            }
            table[truncation][planes] = {multiple, shift - truncation};
        }
    }
    return table;
}();

// The group's bits (signs, then planes M-1 .. T) read as one number; coefficient c owns bit 3 - c of
// every nibble, so one parallel bit extract per coefficient yields its magnitude (and sign on top).
// Empty groups go through the same straight-line code with zero bits: at low rates most groups are
// empty and a branch on them mispredicts often.
template <bool inlineSigns, bool uniform>
__attribute__((target("bmi2,sse4.1"))) inline void groupDataBmi2(JxsBitReader& reader, unsigned count,
                                                                 unsigned truncation, __m128i half, std::int16_t* out) {
    constexpr std::uint64_t kColumn = 0x8888888888888888ull;
    const unsigned planes = count - truncation;
    const unsigned bits = 4 * planes + (inlineSigns ? 4 : 0);
    const std::uint64_t word = reader.readLong(bits);
    // Each coefficient's planes plus its sign fit 16 bits: the four land in one 64-bit lane of 16-bit words.
    const std::uint64_t packed = _pext_u64(word, kColumn) | _pext_u64(word, kColumn >> 1) << 16 |
                                 _pext_u64(word, kColumn >> 2) << 32 | _pext_u64(word, kColumn >> 3) << 48;
    const __m128i gathered = _mm_cvtsi64_si128(static_cast<long long>(packed));
    const __m128i q = _mm_and_si128(gathered, _mm_set1_epi16(static_cast<short>((1u << planes) - 1)));
    __m128i value;
    if constexpr (uniform) {
        // The series (q << T) >> k(M - T + 1) summed over k: the terms with k(M - T + 1) <= T are exact
        // multiples of q, and since q < 2^(M - T) at most one later term survives its floor.
        const UniformStep& step = kUniformSteps[truncation][planes];
        value = _mm_add_epi16(_mm_mullo_epi16(q, _mm_set1_epi16(static_cast<short>(step.multiple))),
                              _mm_srl_epi16(q, _mm_cvtsi32_si128(static_cast<int>(step.tailShift))));
    } else {
        const __m128i scaled = _mm_sll_epi16(q, _mm_cvtsi32_si128(static_cast<int>(truncation)));
        const __m128i nonzero = _mm_xor_si128(_mm_cmpeq_epi16(q, _mm_setzero_si128()), _mm_set1_epi16(-1));
        value = _mm_or_si128(scaled, _mm_and_si128(half, nonzero));
    }
    if constexpr (inlineSigns) {
        const __m128i negative = _mm_sub_epi16(
            _mm_setzero_si128(),
            _mm_and_si128(_mm_srl_epi16(gathered, _mm_cvtsi32_si128(static_cast<int>(planes))), _mm_set1_epi16(1)));
        value = _mm_sub_epi16(_mm_xor_si128(value, negative), negative);
    }
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), value);
}

// The line is zeroed first and only groups with M > T are visited, found 16 at a time with a vector
// compare: at usual rates most groups carry no data. A group's bits (signs, then planes M-1 .. T) read
// as one number in which coefficient c owns bit 3 - c of every nibble, so one parallel bit extract per
// coefficient yields its magnitude, with its sign on top.
template <bool inlineSigns, bool uniform>
__attribute__((target("bmi2,sse4.1"))) void lineDataBmi2(JxsBitReader& shared, const std::uint8_t* counts,
                                                         std::size_t groups, unsigned truncation, std::int16_t* out) {
    JxsBitReader reader = shared;
    const __m128i half = _mm_set1_epi16(static_cast<short>(truncation == 0 ? 0 : 1 << (truncation - 1)));
    std::memset(out, 0, groups * kGroupSize * sizeof(std::int16_t));
    const __m128i floor = _mm_set1_epi8(static_cast<char>(truncation));
    for (std::size_t base = 0; base < groups; base += 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(counts + base));
        const __m128i empty = _mm_cmpeq_epi8(_mm_subs_epu8(chunk, floor), _mm_setzero_si128());
        auto carrying = static_cast<std::uint32_t>(~_mm_movemask_epi8(empty) & 0xFFFF);
        if (groups - base < 16) {
            carrying &= (1u << (groups - base)) - 1;
        }
        while (carrying != 0) {
            const std::size_t group = base + static_cast<unsigned>(__builtin_ctz(carrying));
            carrying &= carrying - 1;
            groupDataBmi2<inlineSigns, uniform>(reader, counts[group], truncation, half, out + group * kGroupSize);
        }
    }
    shared = reader;
}

// kUniformSteps of one truncation as 16-bit lanes indexed by plane count, for a lane-wise table lookup;
// plane count 0 (an empty group) multiplies by 0.
struct UniformLanes {
    std::array<std::uint16_t, 32> multiples;
    std::array<std::uint16_t, 32> tailShifts;
};

constexpr auto kUniformLanes = [] {
    std::array<UniformLanes, 16> table{};
    for (unsigned truncation = 0; truncation < 16; ++truncation) {
        for (unsigned planes = 1; planes < 16; ++planes) {
            table[truncation].multiples[planes] =
                static_cast<std::uint16_t>(kUniformSteps[truncation][planes].multiple);
            table[truncation].tailShifts[planes] =
                static_cast<std::uint16_t>(kUniformSteps[truncation][planes].tailShift);
        }
    }
    return table;
}();

XS_BEGIN_AVX512_INTRINSICS

// The 128 bytes from `byte` on, zeros past the end of the sub-packet, never touching memory beyond it.
XS_TARGET_AVX512 inline void loadWindow(const std::uint8_t* data, std::size_t sizeBytes, std::size_t byte, __m512i& low,
                                        __m512i& high) {
    if (sizeBytes >= 128 && byte <= sizeBytes - 128) {
        low = _mm512_loadu_si512(data + byte);
        high = _mm512_loadu_si512(data + byte + 64);
        return;
    }
    low = _mm512_setzero_si512();
    high = _mm512_setzero_si512();
    if (byte >= sizeBytes) {
        return;
    }
    const std::size_t remaining = sizeBytes - byte;
    low = _mm512_maskz_loadu_epi8(remaining >= 64 ? ~0ull : _bzhi_u64(~0ull, static_cast<unsigned>(remaining)),
                                  data + byte);
    if (remaining > 64) {
        high = _mm512_maskz_loadu_epi8(_bzhi_u64(~0ull, static_cast<unsigned>(remaining - 64)), data + byte + 64);
    }
}

// Eight groups per step, with no serial chain through a bit reader: every group's length is known from its
// count, so a prefix sum places all eight in a 128-byte window. Byte permutes fetch each group's first 64
// bits (all of a group fits, 15 planes and a sign nibble at most), a bit transpose by Galois-field affine
// maps turns the nibbles into four 16-bit columns (the sign on top, then planes M-1 .. down), and a variable
// shift per group keeps exactly its planes. Empty groups shift to zero, so the line needs no clearing.
template <bool inlineSigns, bool uniform>
XS_TARGET_AVX512 void lineDataAvx512(JxsBitReader& reader, const std::uint8_t* counts, std::size_t groups,
                                     unsigned truncation, std::int16_t* out) {
    const std::size_t startBit = reader.bitPosition();
    if ((startBit & 3) != 0) {  // groups are whole nibbles, so a data sub-packet never starts a line here
        lineDataBmi2<inlineSigns, uniform>(reader, counts, groups, truncation, out);
        return;
    }
    const std::uint8_t* data = reader.data();
    const std::size_t sizeBytes = reader.sizeBytes();
    std::size_t nibble = startBit / 4;  // of the batch's first group

    const __m512i zero = _mm512_setzero_si512();
    const __m512i floor = _mm512_set1_epi64(truncation);
    // Per 64-bit lane (one group): its start byte copied to every byte, then counted down so that the
    // permute reads the group's bytes big-endian.
    const __m512i copyByte = _mm512_set4_epi32(0x08080808, 0x08080808, 0, 0);
    const __m512i bigEndian = _mm512_set1_epi64(0x0001020304050607);
    // Byte j takes nibble 7 - j (or 15 - j) of the group's word in its low bits, so that the affine map,
    // which reads matrix row 7 - k for result bit k, puts nibble k (or 8 + k) in bit k.
    const __m512i lowNibbles = _mm512_set1_epi64(0x0004080C1014181C);
    const __m512i highNibbles = _mm512_set1_epi64(0x2024282C3034383C);
    // Coefficient c owns bit 3 - c of every nibble: its bits of nibbles 0..7 land in the low byte of 16-bit
    // lane c, those of nibbles 8..15 in the high byte.
    const __m512i lowColumns = _mm512_set1_epi64(0x0001000200040008);
    const __m512i highColumns = _mm512_set1_epi64(0x0100020004000800);
    const __m512i copyWord = _mm512_set4_epi32(0x09080908, 0x09080908, 0x01000100, 0x01000100);
    const __m512i sixteen = _mm512_set1_epi16(16);
    const __m128i truncationCount = _mm_cvtsi32_si128(static_cast<int>(truncation));
    const __m512i half = _mm512_set1_epi16(static_cast<short>(truncation == 0 ? 0 : 1 << (truncation - 1)));
    __m512i multiples = zero;
    __m512i tailShifts = zero;
    if constexpr (uniform) {
        multiples = _mm512_loadu_si512(kUniformLanes[truncation].multiples.data());
        tailShifts = _mm512_loadu_si512(kUniformLanes[truncation].tailShifts.data());
    }

    for (std::size_t base = 0; base < groups; base += 8) {
        const std::size_t batch = std::min<std::size_t>(8, groups - base);
        const auto lanes = static_cast<__mmask8>((1u << batch) - 1);
        const __m512i count = _mm512_cvtepu8_epi64(_mm_maskz_loadu_epi8(lanes, counts + base));
        const __m512i planes = _mm512_sub_epi64(_mm512_max_epu64(count, floor), floor);
        const __mmask8 carrying = _mm512_test_epi64_mask(planes, planes);
        if (carrying == 0) {  // runs of empty groups are common in smooth pictures' fine bands
            _mm512_mask_storeu_epi16(out + base * kGroupSize, static_cast<__mmask32>(_bzhi_u32(~0u, 4 * batch)), zero);
            continue;
        }
        __m512i nibbles = planes;
        if constexpr (inlineSigns) {
            nibbles =
                _mm512_mask_add_epi64(planes, _mm512_test_epi64_mask(planes, planes), planes, _mm512_set1_epi64(1));
        }
        __m512i end = nibbles;  // inclusive prefix sum: where each group ends
        end = _mm512_add_epi64(end, _mm512_alignr_epi64(end, zero, 7));
        end = _mm512_add_epi64(end, _mm512_alignr_epi64(end, zero, 6));
        end = _mm512_add_epi64(end, _mm512_alignr_epi64(end, zero, 4));
        const __m512i offset =
            _mm512_add_epi64(_mm512_sub_epi64(end, nibbles), _mm512_set1_epi64(static_cast<long long>(nibble & 1)));

        __m512i window0;
        __m512i window1;
        loadWindow(data, sizeBytes, nibble / 2, window0, window1);
        const __m512i index = _mm512_add_epi8(_mm512_shuffle_epi8(_mm512_srli_epi64(offset, 1), copyByte), bigEndian);
        const __m512i word = _mm512_permutex2var_epi8(window0, index, window1);
        const __m512i next = _mm512_permutex2var_epi8(window0, _mm512_add_epi8(index, _mm512_set1_epi8(8)), window1);
        const __m512i shift = _mm512_slli_epi64(_mm512_and_si512(offset, _mm512_set1_epi64(1)), 2);
        const __m512i bits = _mm512_or_si512(_mm512_sllv_epi64(word, shift),
                                             _mm512_srlv_epi64(next, _mm512_sub_epi64(_mm512_set1_epi64(64), shift)));
        const __m512i columns = _mm512_or_si512(
            _mm512_gf2p8affine_epi64_epi8(lowColumns, _mm512_multishift_epi64_epi8(lowNibbles, bits), 0),
            _mm512_gf2p8affine_epi64_epi8(highColumns, _mm512_multishift_epi64_epi8(highNibbles, bits), 0));

        const __m512i wordPlanes = _mm512_shuffle_epi8(planes, copyWord);
        const __m512i drop = _mm512_sub_epi16(sixteen, wordPlanes);
        __m512i q;
        if constexpr (inlineSigns) {
            q = _mm512_srlv_epi16(_mm512_slli_epi16(columns, 1), drop);
        } else {
            q = _mm512_srlv_epi16(columns, drop);
        }
        __m512i value;
        if constexpr (uniform) {
            value = _mm512_add_epi16(_mm512_mullo_epi16(q, _mm512_permutexvar_epi16(wordPlanes, multiples)),
                                     _mm512_srlv_epi16(q, _mm512_permutexvar_epi16(wordPlanes, tailShifts)));
        } else {
            value = _mm512_sll_epi16(q, truncationCount);
            value = _mm512_or_si512(value, _mm512_maskz_mov_epi16(_mm512_test_epi16_mask(q, q), half));
        }
        if constexpr (inlineSigns) {
            value = _mm512_mask_sub_epi16(value, _mm512_movepi16_mask(columns), zero, value);
        }
        if (batch == 8) {
            _mm512_storeu_si512(out + base * kGroupSize, value);
        } else {
            _mm512_mask_storeu_epi16(out + base * kGroupSize, static_cast<__mmask32>(_bzhi_u32(~0u, 4 * batch)), value);
        }
        nibble += static_cast<std::size_t>(_mm_extract_epi64(_mm512_extracti64x2_epi64(end, 3), 1));
    }
    reader.seek(nibble * 4);
}

// 64 bits from bit `position` on, stream order from the least significant bit, zeros past the end: at least
// 57 of them are the sub-packet's (or its end's zeros).
XS_TARGET_AVX512 inline std::uint64_t streamBitsLsbFirst(const std::uint8_t* data, std::size_t sizeBytes,
                                                         std::size_t position) {
    const std::size_t byte = position / 8;
    __m128i bytes = _mm_setzero_si128();
    if (sizeBytes >= 8 && byte <= sizeBytes - 8) {
        bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(data + byte));
    } else if (byte < sizeBytes) {
        bytes = _mm_maskz_loadu_epi8(static_cast<__mmask16>(_bzhi_u32(0xFFFF, static_cast<unsigned>(sizeBytes - byte))),
                                     data + byte);
    }
    // Each byte's bits reversed: the stream's MSB-first bit i of the word becomes bit i.
    const __m128i reversed = _mm_gf2p8affine_epi64_epi8(bytes, _mm_set1_epi64x(0x8040201008040201), 0);
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(reversed)) >> (position & 7);
}

// `codes` unary codes from bit `position` on, as T + x into counts; returns the position after them. A window's
// zero bits, bit-reversed, are its codes' ends: compressing their positions gives every code of the window at
// once, each one's length being the distance from the end before it.
XS_TARGET_AVX512 inline std::size_t unaryCodes(const std::uint8_t* data, std::size_t sizeBytes, std::size_t position,
                                               std::uint8_t* counts, std::size_t codes, __m512i truncation,
                                               __m512i& largest) {
    constexpr std::uint64_t kWindowBits = (std::uint64_t{1} << 57) - 1;
    alignas(64) static constexpr auto kLanes = [] {
        std::array<std::uint8_t, 64> lanes{};
        for (std::size_t lane = 0; lane < lanes.size(); ++lane) lanes[lane] = static_cast<std::uint8_t>(lane);
        return lanes;
    }();
    const __m512i lanes = _mm512_load_si512(kLanes.data());
    const __m512i laneBefore = _mm512_sub_epi8(lanes, _mm512_set1_epi8(1));
    const __m512i one = _mm512_set1_epi8(1);
    const __m512i longest = _mm512_set1_epi8(31);
    while (codes > 0) {
        const std::uint64_t ends = ~streamBitsLsbFirst(data, sizeBytes, position) & kWindowBits;
        if (ends == 0) {
            throw JxsError("JPEG XS bit-plane count code exceeds 32 bits.");
        }
        const std::size_t taken = std::min<std::size_t>(static_cast<std::size_t>(_mm_popcnt_u64(ends)), codes);
        const __mmask64 used = _bzhi_u64(~0ull, static_cast<unsigned>(taken));
        const __m512i end = _mm512_maskz_compress_epi8(ends, lanes);
        const __m512i start = _mm512_maskz_permutexvar_epi8(~1ull, laneBefore, _mm512_add_epi8(end, one));
        const __m512i ones = _mm512_sub_epi8(end, start);
        if (_mm512_mask_cmpgt_epu8_mask(used, ones, longest) != 0) {
            throw JxsError("JPEG XS bit-plane count code exceeds 32 bits.");
        }
        const __m512i count = _mm512_add_epi8(ones, truncation);
        _mm512_mask_storeu_epi8(counts, used, count);
        largest = _mm512_mask_max_epu8(largest, used, largest, count);
        position += static_cast<unsigned>(__builtin_ctzll(_pdep_u64(std::uint64_t{1} << (taken - 1), ends))) + 1;
        counts += taken;
        codes -= taken;
    }
    return position;
}

XS_TARGET_AVX512 unsigned lineCountsAvx512(JxsBitReader& reader, std::uint8_t* counts, std::size_t groups,
                                           unsigned truncation, const std::uint8_t* insignificant,
                                           unsigned significanceGroup) {
    const std::uint8_t* data = reader.data();
    const std::size_t sizeBytes = reader.sizeBytes();
    std::size_t position = reader.bitPosition();
    const __m512i floor = _mm512_set1_epi8(static_cast<char>(truncation));
    __m512i largestCodes = _mm512_setzero_si512();
    unsigned largest = 0;
    if (insignificant == nullptr) {
        position = unaryCodes(data, sizeBytes, position, counts, groups, floor, largestCodes);
    } else {
        // Runs of significant groups decode as one; insignificant ones read nothing.
        for (std::size_t first = 0, flag = 0; first < groups;) {
            if (insignificant[flag] != 0) {
                const std::size_t last = std::min<std::size_t>(first + significanceGroup, groups);
                std::fill(counts + first, counts + last, static_cast<std::uint8_t>(truncation));
                largest = std::max(largest, truncation);
                first = last;
                ++flag;
                continue;
            }
            const std::size_t runStart = first;
            while (first < groups && insignificant[flag] == 0) {
                first += significanceGroup;
                ++flag;
            }
            const std::size_t runEnd = std::min(first, groups);
            position = unaryCodes(data, sizeBytes, position, counts + runStart, runEnd - runStart, floor, largestCodes);
        }
    }
    __m256i wide = _mm256_max_epu8(_mm512_castsi512_si256(largestCodes), _mm512_extracti64x4_epi64(largestCodes, 1));
    __m128i narrow = _mm_max_epu8(_mm256_castsi256_si128(wide), _mm256_extracti128_si256(wide, 1));
    narrow = _mm_max_epu8(narrow, _mm_srli_si128(narrow, 8));
    narrow = _mm_max_epu8(narrow, _mm_srli_si128(narrow, 4));
    narrow = _mm_max_epu8(narrow, _mm_srli_si128(narrow, 2));
    narrow = _mm_max_epu8(narrow, _mm_srli_si128(narrow, 1));
    reader.seek(position);
    return std::max(largest, static_cast<unsigned>(_mm_cvtsi128_si32(narrow) & 0xFF));
}

XS_END_AVX512_INTRINSICS
#endif

}  // namespace

JxsEntropyKernels jxsEntropyKernels(CpuFeatureMask features) {
    JxsEntropyKernels kernels{{{lineDataScalar<false, false>, lineDataScalar<false, true>},
                               {lineDataScalar<true, false>, lineDataScalar<true, true>}},
                              lineCountsScalar};
#if defined(__x86_64__)
    if (features.has(kJxsLineDataVectorFeatures)) {
        kernels.lineData[0][0] = lineDataBmi2<false, false>;
        kernels.lineData[0][1] = lineDataBmi2<false, true>;
        kernels.lineData[1][0] = lineDataBmi2<true, false>;
        kernels.lineData[1][1] = lineDataBmi2<true, true>;
    }
    if (features.has(kAvx512Features)) {
        kernels.lineData[0][0] = lineDataAvx512<false, false>;
        kernels.lineData[0][1] = lineDataAvx512<false, true>;
        kernels.lineData[1][0] = lineDataAvx512<true, false>;
        kernels.lineData[1][1] = lineDataAvx512<true, true>;
        kernels.lineCounts = lineCountsAvx512;
    } else if (features.has(kJxsLineCountsVectorFeatures)) {
        kernels.lineCounts = lineCountsLzcnt;
    }
#endif
    return kernels;
}

void applyJxsSigns(JxsBitReader& reader, std::int16_t* values, std::size_t positions) {
    for (std::size_t index = 0; index < positions; ++index) {
        if (values[index] != 0 && reader.read(1) != 0) {
            values[index] = static_cast<std::int16_t>(-values[index]);
        }
    }
}

}  // namespace vexlor::xs
