#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "jpegxs/codec/codestream_header.h"

namespace vexlor::xs {

struct JxsComponentGeometry {
    std::uint32_t width = 0;   // Wc
    std::uint32_t height = 0;  // Hc
    std::uint8_t levelsX = 0;  // N'L,x
    std::uint8_t levelsY = 0;  // N'L,y
    bool suppressed = false;   // no wavelet decomposition (CWD)
};

enum class JxsBandKind : std::uint8_t {
    lowLow,          // LL (or the single band of a suppressed component)
    horizontalHigh,  // H at a horizontal-only level
    highLow,         // HL: high horizontally, low vertically
    lowHigh,         // LH
    highHigh,        // HH
};

struct JxsBandGeometry {
    bool exists = false;
    std::uint8_t component = 0;
    std::uint8_t type = 0;  // beta
    JxsBandKind kind = JxsBandKind::lowLow;
    std::uint8_t level = 0;             // decomposition level; for LL the component's N'L,x
    std::uint8_t depthX = 0;            // horizontal halvings that produced the band
    std::uint32_t width = 0;            // Wb
    std::uint32_t height = 0;           // Hb
    std::uint8_t linesPerPrecinct = 0;  // n_b
    std::uint16_t existingIndex = 0;    // position among existing bands (WGT entry, D field)
};

// One band line of a packet.
struct JxsPacketLine {
    std::uint16_t band = 0;
    std::uint8_t line = 0;
};

struct JxsPacketLayout {
    std::vector<JxsPacketLine> lines;  // in increasing band index
};

// Where a band's coefficients sit inside one precinct column.
struct JxsBandColumn {
    std::uint32_t start = 0;  // first coefficient of each band line
    std::uint32_t width = 0;  // Wpb
};

// Everything that follows from the main header alone: components, bands, precincts, slices, packets.
struct JxsGeometry {
    std::uint8_t componentCount = 0;
    std::array<JxsComponentGeometry, kJxsMaxComponents> components{};

    std::uint8_t bandTypes = 0;   // N beta
    std::uint16_t bandCount = 0;  // NL, including band indices that do not exist
    std::uint16_t existingBandCount = 0;
    std::vector<JxsBandGeometry> bands;  // indexed by band index b

    std::uint32_t precinctLines = 0;    // picture lines per precinct row, 2^NL,y
    std::uint32_t precinctRows = 0;     // Np,y
    std::uint32_t precinctColumns = 0;  // Np,x
    std::uint32_t sliceRows = 0;        // Hsl
    std::uint32_t sliceCount = 0;
    std::size_t precinctHeaderBytes = 0;
    std::size_t packetHeaderBytes = 0;  // 5 (short) or 7 (long)

    std::vector<JxsPacketLayout> packets;
    // columns[c * bandCount + b]: band b inside precinct column c
    std::vector<JxsBandColumn> columns;

    const JxsBandColumn& column(std::uint32_t precinctColumn, std::uint16_t band) const {
        return columns[std::size_t{precinctColumn} * bandCount + band];
    }
    // Lines of band b present in precinct row r (n_b, or fewer in the last row).
    std::uint32_t linesInRow(std::uint16_t band, std::uint32_t row) const;
};

// Number of bands the WGT table and every precinct header carry for these header fields.
std::uint16_t jxsExistingBandCount(const JxsMainHeader& header);

// Throws JxsError when a band would be empty or would not fit its precinct rows; does not allocate.
void checkJxsBandSizes(const JxsMainHeader& header);

// Precinct grid counts, without allocating (used by the size probe).
std::uint32_t jxsPrecinctRows(const JxsMainHeader& header);
std::uint32_t jxsPrecinctColumnGridPoints(const JxsMainHeader& header);  // Cs; Wf when Cw = 0
std::uint32_t jxsPrecinctColumns(const JxsMainHeader& header);
std::size_t jxsPrecinctHeaderBytes(std::uint16_t existingBandCount);

// Derives the geometry; throws JxsError when the picture would need an empty band.
JxsGeometry buildJxsGeometry(const JxsMainHeader& header);

}  // namespace vexlor::xs
