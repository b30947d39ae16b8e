#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vexlor::xs {

enum class JxsMarker : std::uint16_t {
    soc = 0xFF10,
    eoc = 0xFF11,
    pih = 0xFF12,
    cdt = 0xFF13,
    wgt = 0xFF14,
    com = 0xFF15,
    nlt = 0xFF16,
    cwd = 0xFF17,
    cts = 0xFF18,
    crg = 0xFF19,
    slh = 0xFF20,
    cap = 0xFF50,
};

inline constexpr std::size_t kJxsMaxComponents = 8;
// Nc components times at most 10 band types (5 horizontal and 2 vertical levels).
inline constexpr std::size_t kJxsMaxBands = kJxsMaxComponents * 10;

struct JxsComponentInfo {
    std::uint8_t bitDepth = 0;  // B[i]
    std::uint8_t sx = 1;
    std::uint8_t sy = 1;
};

struct JxsBandWeight {
    std::uint8_t gain = 0;      // G[b]
    std::uint8_t priority = 0;  // P[b]
};

enum class JxsNonLinearity : std::uint8_t { linear = 0, quadratic = 1, extended = 2 };

// Every field of a codestream's main header, SOC up to (not including) the first SLH.
// Allocation free, so a size probe can fill it without touching the heap.
struct JxsMainHeader {
    // CAP
    std::uint8_t capabilityByteCount = 0;
    std::array<std::uint8_t, 2> capabilityBytes{};

    // PIH
    std::uint32_t codestreamBytes = 0;       // Lcod; 0 = variable rate
    std::uint16_t profile = 0;               // Ppih
    std::uint16_t level = 0;                 // Plev
    std::uint16_t width = 0;                 // Wf
    std::uint16_t height = 0;                // Hf
    std::uint16_t precinctWidth = 0;         // Cw; 0 = full picture width
    std::uint16_t sliceHeight = 0;           // Hsl, in precinct rows
    std::uint8_t componentCount = 0;         // Nc
    std::uint8_t groupSize = 0;              // Ng
    std::uint8_t significanceGroupSize = 0;  // Ss
    std::uint8_t waveletBits = 0;            // Bw
    std::uint8_t fractionBits = 0;           // Fq
    std::uint8_t rawCountBits = 0;           // Br
    std::uint8_t sliceMode = 0;              // Fslc
    std::uint8_t progressionOrder = 0;       // Ppoc
    std::uint8_t colourTransform = 0;        // Cpih
    std::uint8_t levelsX = 0;                // NL,x
    std::uint8_t levelsY = 0;                // NL,y
    bool longHeaders = false;                // Lh
    bool rawModeSwitch = false;              // Rl
    std::uint8_t quantizer = 0;              // Qpih: 0 deadzone, 1 uniform
    std::uint8_t signPacking = 0;            // Fs: 1 = separate sign sub-packet
    std::uint8_t runMode = 0;                // Rm

    // CDT
    std::array<JxsComponentInfo, kJxsMaxComponents> components{};

    // WGT, one entry per existing band in increasing band index
    std::uint16_t weightCount = 0;
    std::array<JxsBandWeight, kJxsMaxBands> weights{};

    // NLT
    JxsNonLinearity nonLinearity = JxsNonLinearity::linear;
    std::int32_t nltDcOffset = 0;  // quadratic: alpha - sigma * 2^15
    std::uint32_t nltThreshold1 = 0;
    std::uint32_t nltThreshold2 = 0;
    std::uint8_t nltExponent = 0;

    // CWD
    std::uint8_t suppressedComponents = 0;  // Sd

    // CTS
    bool hasCts = false;
    std::uint8_t ctsExtent = 0;  // Cf
    std::uint8_t ctsExponent1 = 0;
    std::uint8_t ctsExponent2 = 0;

    // CRG
    bool hasCrg = false;
    std::array<std::uint16_t, kJxsMaxComponents> crgX{};
    std::array<std::uint16_t, kJxsMaxComponents> crgY{};

    std::uint16_t commentCount = 0;  // COM segments seen (their content is skipped)

    std::size_t firstSliceOffset = 0;  // byte offset of the first SLH marker

    bool hasCapability(unsigned bit) const;
    // Wf * Nc at or above this needs the long packet header form.
    bool usesLongPacketHeaders() const { return longHeaders || std::uint32_t{width} * componentCount >= 32752; }
};

// Parses and validates SOC and every marker segment up to the first SLH. Reads nothing outside
// `codestream`; throws JxsError naming the first rule the bytes break.
JxsMainHeader parseJxsMainHeader(std::span<const std::uint8_t> codestream);

// Writes SOC, CAP, PIH, CDT, WGT (and NLT, CWD, CTS, CRG when set) in the order the parser expects.
std::vector<std::uint8_t> writeJxsMainHeader(const JxsMainHeader& header);

}  // namespace vexlor::xs
