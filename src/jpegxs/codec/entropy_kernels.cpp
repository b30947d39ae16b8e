#include "jpegxs/codec/entropy_kernels.h"

#include <algorithm>
#include <array>
#include <cstring>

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
    if (features.has(kJxsLineCountsVectorFeatures)) {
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
