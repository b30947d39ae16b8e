#pragma once

#include "jpegxs/codec/bit_writer.h"
#include "jpegxs/codec/encoding_plan.h"
#include "jpegxs/codec/rate_control.h"
#include "platform/cpu_features.h"

#include <cstddef>
#include <cstdint>

namespace vexlor::xs {

// Where one line's data fields wait between the quantiser and the writer.
struct JxsLineCodes {
    std::uint64_t* groups = nullptr;      // a code per group: room for the widest line's groups, padded to 8
    std::uint64_t* merged = nullptr;      // per significance group: its eight codes as one number, when they fit
    std::uint16_t* mergedBits = nullptr;  // per significance group: the bits of its eight codes together
};

// One precinct's coefficients and GCLIs, laid out as the plan's lines say.
struct JxsPrecinctCoefficients {
    const std::uint16_t* coefficients = nullptr;
    const std::uint8_t* gcli = nullptr;
    const std::uint8_t* sigMax = nullptr;
    JxsLineCodes codes;
    std::uint8_t* groupScratch = nullptr;  // room for the widest line's groups
};

// The packer's line kernels.
struct JxsPackingKernels {
    // The data field of every code group of one band line, as one number: its four quantised magnitudes, each
    // with its sign just above its M - T planes when it is not 0, interleaved plane by plane
    // (jxsInterleaveGroup); 0 where M <= T. With sigMax, the codes of significance groups without data
    // (maximum <= T) may be left unwritten: the writer skips them. A form may also fill codes.merged for the
    // writer of its own table.
    void (*quantizeLine)(const std::uint16_t* coefficients, const std::uint8_t* gcli, std::size_t groups, unsigned t,
                         JxsQuantizer quantizer, const JxsLineCodes& codes, const std::uint8_t* sigMax);
    // Per group of a line: bit planes above T, max(M - T, 0).
    void (*planesAbove)(const std::uint8_t* gcli, std::size_t groups, unsigned t, std::uint8_t* planes);
    // Per group of a line: bits of its data field, the sign nibble and the planes, nothing when uncoded.
    void (*fieldBits)(const std::uint8_t* gcli, std::size_t groups, unsigned t, std::uint8_t* bits);
    // The data fields of a line's significance groups with data: each group's code, `bits` long.
    void (*writeGroupCodes)(JxsBitWriter& writer, const JxsLineCodes& codes, const std::uint8_t* bits,
                            const std::uint8_t* sigMax, std::size_t groups, unsigned t);
    // The unary codes of a line's bit-plane counts above T (planes, from planesAbove): every group's, or with
    // significance only those in significance groups with data.
    void (*writeCounts)(JxsBitWriter& writer, const std::uint8_t* planes, const std::uint8_t* sigMax,
                        std::uint32_t groups, std::uint32_t significanceGroups, unsigned t, bool significance);
};

// What the vector forms need: the AVX2 generation's, or kAvx512Features for the widest.
inline constexpr CpuFeatureMask kJxsPackingVectorFeatures{CpuFeature::avx2, CpuFeature::bmi2};
// The fastest forms `features` allows; CpuFeatureMask{} gives the plain loops.
const JxsPackingKernels& jxsPackingKernels(CpuFeatureMask features);

// Writes the precinct header and every present packet as the decision says, quantising on the fly, followed by
// zero bytes up to paddedLength (Lprc). Returns the bytes written, header included. Every sub-packet's
// written length is checked against the model; a difference is a defect and throws std::logic_error.
std::size_t packJxsPrecinct(const JxsPackingKernels& kernels, const JxsEncodingPlan& plan,
                            const JxsPrecinctDecision& decision, std::uint32_t precinct,
                            const JxsPrecinctCoefficients& data, std::uint32_t paddedLength, std::uint8_t* out);

// Interleaved bit planes of a code group: bit j of magnitude i lands at bit 4j + 3 - i.
std::uint64_t jxsInterleaveGroup(std::uint32_t q0, std::uint32_t q1, std::uint32_t q2, std::uint32_t q3);
std::uint64_t jxsInterleaveGroupScalar(std::uint32_t q0, std::uint32_t q1, std::uint32_t q2, std::uint32_t q3);

// The quantiser written out coefficient by coefficient: with jxsInterleaveGroupScalar, the reference for every
// form of quantizeLine.
void jxsQuantizeLineScalar(const std::uint16_t* coefficients, const std::uint8_t* gcli, std::size_t groups, unsigned t,
                           JxsQuantizer quantizer, std::uint16_t* out);

}  // namespace vexlor::xs
