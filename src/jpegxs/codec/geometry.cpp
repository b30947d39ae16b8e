/*
 * Derives, from the main header alone, the shape of every band, the precinct and slice grid, the
 * byte sizes of precinct and packet headers, and the order in which band lines go into packets.
 * The private forEachBand walk is the single source of band shapes. checkJxsBandSizes,
 * jxsExistingBandCount and buildJxsGeometry all drive it, so they agree on which band indices
 * exist. buildJxsGeometry checks sizes before it fills the band table. It then numbers the
 * existing bands, splits them into precinct columns and lays out the packets from that table.
 */
#include "jpegxs/codec/geometry.h"

#include <algorithm>

#include "jpegxs/codec/jxs_error.h"

namespace vexlor::xs {
namespace {

// Ceiling half, the low-pass share of an odd-length split: 5 gives 3, while value / 2 gives the
// high-pass 2.
std::uint32_t halfUp(std::uint32_t value) { return (value + 1) / 2; }

// One LL type, one type per horizontal-only level and three per level split both ways; levelsX 5
// and levelsY 2 give 5 + 4 + 1 = 10 types.
std::uint8_t bandTypeCount(const JxsMainHeader& header) {
    return static_cast<std::uint8_t>(header.levelsX + 2 * header.levelsY + 1);
}

// Suppressed components are the last ones; each gets a single band, indexed after all normal
// bands.
std::uint8_t normalComponentCount(const JxsMainHeader& header) {
    return static_cast<std::uint8_t>(header.componentCount - header.suppressedComponents);
}

// Calls visit(bandIndex, JxsBandGeometry) for every existing band, without allocating.
template <typename Visit>
void forEachBand(const JxsMainHeader& header, Visit&& visit) {
    const std::uint8_t normal = normalComponentCount(header);
    const std::uint8_t types = bandTypeCount(header);
    for (std::uint8_t component = 0; component < header.componentCount; ++component) {
        const JxsComponentInfo& info = header.components[component];
        // Component size is the picture size divided by the subsampling factors, rounded down.
        const std::uint32_t componentWidth = header.width / info.sx;
        const std::uint32_t componentHeight = header.height / info.sy;
        JxsBandGeometry band;
        band.exists = true;
        band.component = component;
        // A suppressed component gets one LL band at full component size. Its lines per precinct
        // are 2^levelsY, halved when sy is 2 and capped at the component height: levelsY 2 gives
        // 4, or 2 with sy 2.
        if (component >= normal) {
            band.kind = JxsBandKind::lowLow;
            band.width = componentWidth;
            band.height = componentHeight;
            band.linesPerPrecinct = static_cast<std::uint8_t>(
                std::min<std::uint32_t>((1u << header.levelsY) >> (info.sy - 1), componentHeight));
            visit(static_cast<std::uint16_t>(normal * types + (component - normal)), band);
            continue;
        }
        // A vertically subsampled component has one vertical level fewer, so at level
        // header.levelsY it takes the horizontal branch. Its band lands in the first type slot of
        // that level, and the other two indices stay non-existent, which is why bandCount includes
        // indices that do not exist.
        const unsigned levelsY = header.levelsY - (info.sy == 2 ? 1 : 0);
        std::uint32_t width = componentWidth;
        std::uint32_t height = componentHeight;
        for (unsigned level = 1; level <= header.levelsX; ++level) {
            band.level = static_cast<std::uint8_t>(level);
            band.depthX = static_cast<std::uint8_t>(level);
            // Both-way levels count their types down from the finest level. For levelsX 5 and
            // levelsY 2, level 1 gets types 7..9 and level 2 gets types 4..6, with 2 and 1 lines
            // per precinct when the component keeps both vertical levels.
            if (level <= levelsY) {
                const unsigned firstType = header.levelsX - header.levelsY + 1 + 3 * (header.levelsY - level);
                band.linesPerPrecinct = static_cast<std::uint8_t>(1u << (levelsY - level));
                const JxsBandKind kinds[3] = {JxsBandKind::highLow, JxsBandKind::lowHigh, JxsBandKind::highHigh};
                // High-pass halves take the floor and low-pass halves the ceiling. A 9×5 region
                // gives HL 4×3, LH 5×2 and HH 4×2, and the next level works on the 5×3 low part.
                const std::uint32_t widths[3] = {width / 2, halfUp(width), width / 2};
                const std::uint32_t heights[3] = {halfUp(height), height / 2, height / 2};
                for (unsigned t = 0; t < 3; ++t) {
                    band.kind = kinds[t];
                    band.type = static_cast<std::uint8_t>(firstType + t);
                    band.width = widths[t];
                    band.height = heights[t];
                    // Band indices interleave the normal components within each type: normal *
                    // type + component.
                    visit(static_cast<std::uint16_t>(normal * band.type + component), band);
                }
                width = halfUp(width);
                height = halfUp(height);
            } else {
                // Horizontal-only levels run from levelsY + 1 to levelsX and are typed levelsX + 1
                // - level, so the coarsest gets type 1. Height is kept, and each precinct row
                // holds one line.
                band.kind = JxsBandKind::horizontalHigh;
                band.type = static_cast<std::uint8_t>(header.levelsX + 1 - level);
                band.linesPerPrecinct = 1;
                band.width = width / 2;
                band.height = height;
                visit(static_cast<std::uint16_t>(normal * band.type + component), band);
                width = halfUp(width);
            }
        }
        // What remains after all levels is the LL band, type 0, so its index equals the component
        // number.
        band.kind = JxsBandKind::lowLow;
        band.type = 0;
        band.level = header.levelsX;
        band.depthX = header.levelsX;
        band.linesPerPrecinct = 1;
        band.width = width;
        band.height = height;
        visit(static_cast<std::uint16_t>(component), band);
    }
}

}  // namespace

// Precinct row r covers band lines from r * n_b onward, at most n_b of them. With height 5 and n_b
// 2, rows give 2, 2 and 1 lines, then 0 past the band. The 64-bit product keeps large row numbers
// from wrapping.
std::uint32_t JxsGeometry::linesInRow(std::uint16_t band, std::uint32_t row) const {
    const JxsBandGeometry& geometry = bands[band];
    const std::uint64_t first = std::uint64_t{row} * geometry.linesPerPrecinct;
    if (first >= geometry.height) {
        return 0;
    }
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(geometry.linesPerPrecinct, geometry.height - first));
}

// Each precinct row spans 2^levelsY picture lines, rounded up: height 1080 with levelsY 2 gives
// 270 rows.
std::uint32_t jxsPrecinctRows(const JxsMainHeader& header) {
    const std::uint32_t lines = 1u << header.levelsY;
    return (header.height + lines - 1) / lines;
}

// Precinct width 0 means a single column spanning the whole picture width.
std::uint32_t jxsPrecinctColumnGridPoints(const JxsMainHeader& header) {
    if (header.precinctWidth == 0) {
        return header.width;
    }
    std::uint32_t maxSx = 1;
    for (std::size_t index = 0; index < header.componentCount; ++index) {
        maxSx = std::max<std::uint32_t>(maxSx, header.components[index].sx);
    }
    // Multiplication binds before the shift, so this is (8 * Cw * maxSx) << levelsX; Cw 1, maxSx 2
    // and levelsX 5 give 512 picture columns.
    return 8u * header.precinctWidth * maxSx << header.levelsX;
}

std::uint32_t jxsPrecinctColumns(const JxsMainHeader& header) {
    const std::uint32_t gridPoints = jxsPrecinctColumnGridPoints(header);
    return (header.width + gridPoints - 1) / gridPoints;
}

// Forty fixed bits plus 2 bits per existing band, rounded up to whole bytes: 30 bands give (40 +
// 60 + 7) / 8 = 13.
std::size_t jxsPrecinctHeaderBytes(std::uint16_t existingBandCount) { return (40u + 2u * existingBandCount + 7u) / 8u; }

void checkJxsBandSizes(const JxsMainHeader& header) {
    const std::uint32_t rows = jxsPrecinctRows(header);
    forEachBand(header, [&](std::uint16_t, const JxsBandGeometry& band) {
        if (band.width == 0 || band.height == 0) {
            throw JxsError("JPEG XS picture is too small for its decomposition levels.");
        }
        // rows * n_b is how many band lines the precinct rows can hold; a taller band would not
        // fit.
        if (std::uint64_t{rows} * band.linesPerPrecinct < band.height) {
            throw JxsError("JPEG XS band does not fit its precinct rows.");
        }
    });
}

std::uint16_t jxsExistingBandCount(const JxsMainHeader& header) {
    std::uint16_t count = 0;
    forEachBand(header, [&](std::uint16_t, const JxsBandGeometry&) { ++count; });
    return count;
}

JxsGeometry buildJxsGeometry(const JxsMainHeader& header) {
    JxsGeometry geometry;
    geometry.componentCount = header.componentCount;
    const std::uint8_t normal = normalComponentCount(header);
    geometry.bandTypes = bandTypeCount(header);
    // Normal bands fill normal × types indices, and suppressed bands add one index each after
    // them.
    geometry.bandCount = static_cast<std::uint16_t>(normal * geometry.bandTypes + header.suppressedComponents);
    geometry.bands.assign(geometry.bandCount, JxsBandGeometry{});

    for (std::uint8_t component = 0; component < header.componentCount; ++component) {
        const JxsComponentInfo& info = header.components[component];
        JxsComponentGeometry& target = geometry.components[component];
        target.width = header.width / info.sx;
        target.height = header.height / info.sy;
        target.suppressed = component >= normal;
        target.levelsX = target.suppressed ? 0 : header.levelsX;
        // Same per-component levels as forEachBand derives; suppressed components have no
        // decomposition.
        target.levelsY = target.suppressed ? 0 : static_cast<std::uint8_t>(header.levelsY - (info.sy == 2 ? 1 : 0));
    }

    geometry.precinctLines = 1u << header.levelsY;
    geometry.precinctRows = jxsPrecinctRows(header);
    // Runs before the band table is filled, so a failing header throws before any band is written.
    checkJxsBandSizes(header);
    forEachBand(header, [&](std::uint16_t index, const JxsBandGeometry& band) { geometry.bands[index] = band; });
    // existingIndex counts only existing bands, in increasing band index, skipping the gaps left
    // by subsampled components.
    for (std::uint16_t index = 0; index < geometry.bandCount; ++index) {
        if (geometry.bands[index].exists) {
            geometry.bands[index].existingIndex = geometry.existingBandCount++;
        }
    }

    geometry.sliceRows = header.sliceHeight;
    // Slices group sliceRows precinct rows, and the last slice may be short: 270 rows in 16-row
    // slices give 17 slices.
    geometry.sliceCount = (geometry.precinctRows + geometry.sliceRows - 1) / geometry.sliceRows;
    geometry.precinctHeaderBytes = jxsPrecinctHeaderBytes(geometry.existingBandCount);
    geometry.packetHeaderBytes = header.usesLongPacketHeaders() ? 7 : 5;

    // Precinct columns.
    const std::uint32_t columnGridPoints = jxsPrecinctColumnGridPoints(header);
    geometry.precinctColumns = jxsPrecinctColumns(header);
    geometry.columns.assign(std::size_t{geometry.precinctColumns} * geometry.bandCount, JxsBandColumn{});
    for (std::uint16_t index = 0; index < geometry.bandCount; ++index) {
        const JxsBandGeometry& band = geometry.bands[index];
        if (!band.exists) {
            continue;
        }
        // With a single column the band is taken whole, whatever the grid size.
        if (geometry.precinctColumns == 1) {
            geometry.columns[index] = {0, band.width};
            continue;
        }
        // Grid points per precinct column, divided by the band's horizontal shrink (sx times
        // 2^depthX), give its coefficients per precinct column: 512 grid points, sx 1 and depthX 1
        // give 256.
        const std::uint32_t unit = columnGridPoints / (header.components[band.component].sx << band.depthX);
        for (std::uint32_t column = 0; column < geometry.precinctColumns; ++column) {
            const std::uint64_t start = std::uint64_t{column} * unit;
            JxsBandColumn& target = geometry.columns[std::size_t{column} * geometry.bandCount + index];
            // Columns that start past the band's end keep start 0 and width 0.
            if (start >= band.width) {
                continue;
            }
            const std::uint32_t rest = band.width - static_cast<std::uint32_t>(start);
            target.start = static_cast<std::uint32_t>(start);
            // The last column takes all remaining coefficients instead of capping at unit.
            target.width = column + 1 == geometry.precinctColumns ? rest : std::min(unit, rest);
        }
    }

    // Packet inclusion order inside a precinct.
    const std::uint8_t firstSplitType = static_cast<std::uint8_t>(header.levelsX - header.levelsY + 1);
    // Band index of a both-way type and a normal component, using the same formula as forEachBand.
    const auto bandOf = [&](std::uint8_t type, std::uint8_t component) {
        return static_cast<std::uint16_t>(normal * type + component);
    };
    // The first packet holds every existing band of the types below the first both-way split (LL
    // and horizontal-only) across all normal components. They go in type-then-component order,
    // which is increasing band index.
    JxsPacketLayout first;
    for (std::uint8_t type = 0; type < firstSplitType && normal > 0; ++type) {
        for (std::uint8_t component = 0; component < normal; ++component) {
            if (geometry.bands[bandOf(type, component)].exists) {
                first.lines.push_back({bandOf(type, component), 0});
            }
        }
    }
    if (!first.lines.empty()) {
        geometry.packets.push_back(std::move(first));
    }
    for (std::uint8_t line = 0; line < 2 && normal > 0; ++line) {
        for (std::uint8_t type = firstSplitType; type < geometry.bandTypes; ++type) {
            if (line == 1 &&
                !(geometry.bands[bandOf(type, 0)].exists && geometry.bands[bandOf(type, 0)].linesPerPrecinct == 2)) {
                continue;
            }
            JxsPacketLayout packet;
            for (std::uint8_t component = 0; component < normal; ++component) {
                const JxsBandGeometry& band = geometry.bands[bandOf(type, component)];
                // A component whose band of this type has one line per precinct drops out of the
                // line-1 packet.
                if (band.exists && band.linesPerPrecinct > line) {
                    packet.lines.push_back({bandOf(type, component), line});
                }
            }
            if (!packet.lines.empty()) {
                geometry.packets.push_back(std::move(packet));
            }
        }
    }
    // Each suppressed component then gets one single-line packet per band line.
    for (std::uint8_t component = normal; component < header.componentCount; ++component) {
        const std::uint16_t index = static_cast<std::uint16_t>(normal * geometry.bandTypes + (component - normal));
        for (std::uint8_t line = 0; line < geometry.bands[index].linesPerPrecinct; ++line) {
            geometry.packets.push_back(JxsPacketLayout{{{index, line}}});
        }
    }
    return geometry;
}

}  // namespace vexlor::xs
