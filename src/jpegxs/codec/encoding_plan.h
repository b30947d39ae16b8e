#pragma once

#include "jpegxs/codec/band_weights.h"
#include "jpegxs/codec/codestream_header.h"
#include "jpegxs/codec/geometry.h"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vexlor::xs {

class ThreadBudget;

enum class JxsQuantizer : std::uint8_t { deadzone = 0, uniform = 1 };

// How a picture's budget is shared out. fixedSlices: every slice and precinct gets a share known before coding
// (unused bytes pass to the next precinct of the slice), so slices are coded in parallel straight into their
// places. wholePicture: one quality step for every precinct, the finest the whole budget affords, and the rest one
// finer step at a time; slice sizes follow the content, which pays most on small pictures, whose few slices differ
// most, and is coded on one thread. automatic: wholePicture for pictures of at most kJxsWholePictureSamples.
enum class JxsRateAllocation : std::uint8_t { automatic, fixedSlices, wholePicture };
inline constexpr std::uint64_t kJxsWholePictureSamples = 1u << 20;  // all components; 960x540 4:2:2 is below

// What a caller may choose for a stream; everything else follows from it.
struct JxsEncoderSettings {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    JxsChroma chroma = JxsChroma::yuv422;
    std::uint8_t bitDepth = 10;  // 8..12
    std::uint8_t horizontalLevels = 5;
    std::uint8_t verticalLevels = 2;
    std::uint32_t sliceHeightLines = 16;
    JxsQuantizer quantizer = JxsQuantizer::uniform;
    bool significanceCoding = true;
    JxsRateAllocation rateAllocation = JxsRateAllocation::automatic;
    std::uint64_t codestreamBytes = 0;  // Lcod: every picture is exactly this long
    unsigned threadCount = 1;           // threads the encoder may use, the caller's included
    // When set, the threads beyond the caller's are drawn from it (fewer when it runs short).
    ThreadBudget* threadBudget = nullptr;
};

struct JxsPlanBand {
    bool exists = false;  // 4:2:0 chroma lacks some band types
    std::uint8_t component = 0;
    std::uint8_t type = 0;  // filter type: 0 = LL, then coarsest first
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t linesPerPrecinct = 1;
    std::uint8_t gain = 0;
    std::uint8_t priority = 0;
    double energy = 1.0;  // picture error per unit of coefficient error, squared
};

// One band line of a precinct, in packet order; its buffers sit at fixed offsets in a precinct workspace.
struct JxsPlanLine {
    std::uint16_t band = 0;
    std::uint8_t line = 0;
    std::uint32_t width = 0;
    std::uint32_t groups = 0;
    std::uint32_t significanceGroups = 0;
    std::size_t coefficientOffset = 0;  // in 16-bit coefficients, padded to 32
    std::size_t gcliOffset = 0;         // in bytes, padded to 16
    std::size_t sigMaxOffset = 0;
};

struct JxsPlanPacket {
    std::uint16_t firstLine = 0;  // index into lines
    std::uint16_t lineCount = 0;
};

// The geometry, weights and byte budgets of one encoder configuration, fixed at creation.
struct JxsEncodingPlan {
    JxsEncoderSettings settings;
    std::uint32_t componentWidth[3] = {};
    std::uint32_t componentHeight[3] = {};
    std::uint8_t componentVerticalLevels[3] = {};
    std::vector<JxsPlanBand> bands;  // global band index order, bands that do not exist included
    std::size_t existingBandCount = 0;
    std::vector<JxsPlanLine> lines;  // packet order
    std::vector<JxsPlanPacket> packets;
    std::vector<int> lineOfBand[2];  // [k][band] -> line index
    std::size_t coefficientsPerPrecinct = 0;
    std::size_t gcliBytesPerPrecinct = 0;
    std::size_t sigMaxBytesPerPrecinct = 0;
    std::uint32_t precinctHeight = 0;  // picture lines
    std::uint32_t precinctCount = 0;
    std::uint32_t precinctsPerSlice = 0;  // Hsl
    std::uint32_t sliceCount = 0;
    std::uint8_t maxQ = 0;
    std::uint8_t maxR = 0;
    JxsMainHeader header;
    JxsGeometry geometry;
    std::vector<std::uint8_t> mainHeader;  // SOC .. WGT, the same for every picture
    std::size_t precinctHeaderBytes = 0;
    std::vector<std::uint64_t> sliceOffset;                  // from the start of the codestream
    std::vector<std::uint64_t> sliceBytes;                   // SLH included, EOC included in the last
    std::vector<std::uint32_t> firstPrecinctBudget;          // per slice; the rest share equally (see budgets)
    std::vector<std::vector<std::uint32_t>> precinctBudget;  // per slice, per precinct, headers included

    bool lineExists(std::size_t lineIndex, std::uint32_t precinct) const {
        const JxsPlanLine& l = lines[lineIndex];
        const JxsPlanBand& b = bands[l.band];
        return static_cast<std::uint64_t>(precinct) * b.linesPerPrecinct + l.line < b.height;
    }
};

// The deepest decomposition (horizontal levels up to 5, vertical up to 2, vertical levels first) whose bands all
// exist for this picture size; {0, 0} when none does.
std::pair<std::uint8_t, std::uint8_t> jxsLargestDecomposition(std::uint32_t width, std::uint32_t height,
                                                              JxsChroma chroma);

// Whether the plan's pictures share their budget over the whole picture (see JxsRateAllocation).
bool jxsSharesWholePicture(const JxsEncodingPlan& plan);

// Builds the plan or throws std::invalid_argument with the reason the settings cannot be encoded.
JxsEncodingPlan makeJxsEncodingPlan(const JxsEncoderSettings& settings);

}  // namespace vexlor::xs
