#include "jpegxs/codec/encoding_plan.h"

#include "jpegxs/codec/gcli.h"
#include "jpegxs/codec/jxs_error.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace vexlor::xs {
namespace {

struct WeightTable {
    std::uint8_t verticalLevels;
    std::uint8_t horizontalLevels;
    std::vector<std::uint8_t> gains;
    std::vector<std::uint8_t> priorities;
};

std::vector<std::uint8_t> repeat(std::initializer_list<std::pair<int, std::uint8_t>> runs) {
    std::vector<std::uint8_t> out;
    for (const auto& [count, value] : runs) out.insert(out.end(), static_cast<std::size_t>(count), value);
    return out;
}

// Gains and priorities per band in global band order, for 4:2:2 at each decomposition.
const std::vector<WeightTable>& weightTables422() {
    static const std::vector<WeightTable> tables = {
        {0, 1, repeat({{6, 0}}), {0, 1, 2, 3, 4, 5}},
        {0, 2, repeat({{9, 0}}), {0, 1, 2, 3, 4, 5, 6, 7, 8}},
        {0, 3, repeat({{3, 1}, {9, 0}}), {0, 1, 2, 4, 8, 5, 3, 6, 7, 9, 10, 11}},
        {0, 4, repeat({{6, 1}, {9, 0}}), {0, 1, 2, 9, 10, 11, 4, 8, 5, 3, 6, 7, 12, 13, 14}},
        {0, 5, repeat({{3, 2}, {6, 1}, {9, 0}}), {8, 7, 6, 5, 3, 4, 13, 12, 14, 1, 0, 2, 9, 11, 10, 16, 15, 17}},
        {1, 1, repeat({{3, 1}, {9, 0}}), {0, 1, 2, 9, 10, 11, 4, 8, 5, 3, 6, 7}},
        {1, 2, repeat({{3, 1}, {12, 0}}), {0, 1, 2, 9, 10, 11, 4, 8, 5, 3, 6, 7, 12, 13, 14}},
        {1, 3, repeat({{6, 1}, {12, 0}}), {0, 1, 2, 9, 10, 11, 12, 13, 14, 4, 8, 5, 3, 6, 7, 15, 16, 17}},
        {1, 4, repeat({{3, 2}, {6, 1}, {12, 0}}), {9,  10, 11, 0, 1, 2, 12, 13, 14, 17, 15,
                                                   16, 4,  8,  5, 3, 6, 7,  18, 19, 20}},
        {1, 5, repeat({{6, 2}, {6, 1}, {12, 0}}), {0, 1, 2, 18, 19, 20, 6, 7,  8,  15, 16, 17,
                                                   3, 4, 5, 10, 12, 14, 9, 11, 13, 21, 22, 23}},
        {2, 2, repeat({{9, 1}, {12, 0}}), {0, 1, 2, 9, 10, 11, 12, 13, 14, 17, 15, 16, 4, 8, 5, 3, 6, 7, 18, 19, 20}},
        {2, 3, repeat({{3, 2}, {9, 1}, {12, 0}}), {9,  10, 11, 0, 1, 2, 12, 13, 14, 18, 19, 20,
                                                   17, 15, 16, 4, 8, 5, 3,  6,  7,  21, 22, 23}},
        {2, 4, repeat({{6, 2}, {9, 1}, {12, 0}}), {9,  11, 10, 12, 13, 14, 0, 1, 2, 19, 20, 18, 23, 22,
                                                   21, 17, 15, 16, 4,  8,  5, 3, 6, 7,  24, 25, 26}},
        {2, 5, repeat({{3, 3}, {6, 2}, {9, 1}, {12, 0}}), {14, 13, 12, 9,  11, 10, 25, 24, 26, 0, 1, 2, 19, 20, 18,
                                                           23, 22, 21, 17, 15, 16, 4,  8,  5,  3, 6, 7, 28, 27, 29}},
    };
    return tables;
}

const WeightTable& weightTable444() {
    static const WeightTable table{
        2,
        5,
        {4, 3, 3, 3, 2, 2, 3, 2, 2, 2, 1, 1, 2, 1, 1, 2, 1, 1, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0},
        {12, 15, 14, 3, 11, 10, 24, 26, 27, 0, 4, 5, 18, 21, 20, 19, 23, 22, 13, 16, 17, 2, 9, 6, 1, 7, 8, 25, 28, 29}};
    return table;
}

std::size_t padTo(std::size_t n, std::size_t multiple) { return (n + multiple - 1) / multiple * multiple; }

void makeBands(JxsEncodingPlan& plan) {
    plan.bands.assign(plan.geometry.bandCount, JxsPlanBand{});
    for (std::size_t b = 0; b < plan.bands.size(); ++b) {
        const JxsBandGeometry& g = plan.geometry.bands[b];
        JxsPlanBand& band = plan.bands[b];
        band.component = g.component;
        band.type = g.type;
        band.width = g.width;
        band.height = g.height;
        band.linesPerPrecinct = g.linesPerPrecinct;
    }
}

void makeWeights(JxsEncodingPlan& plan) {
    const JxsEncoderSettings& s = plan.settings;
    const WeightTable* table = nullptr;
    if (s.chroma == JxsChroma::yuv444) {
        if (s.horizontalLevels == 5 && s.verticalLevels == 2) table = &weightTable444();
    } else {
        for (const WeightTable& t : weightTables422()) {
            if (t.horizontalLevels == s.horizontalLevels && t.verticalLevels == s.verticalLevels) table = &t;
        }
    }
    if (table == nullptr) throw std::invalid_argument("no band weights for this chroma format and decomposition");
    std::uint8_t largestPriority = 0;
    unsigned qmax = 0;
    for (std::size_t g = 0; g < plan.bands.size(); ++g) {
        plan.bands[g].gain = table->gains[g];
        plan.bands[g].priority = table->priorities[g];
        largestPriority = std::max(largestPriority, table->priorities[g]);
    }
    plan.maxR = static_cast<std::uint8_t>(std::min<std::size_t>(largestPriority + 1u, plan.bands.size() - 1));
    for (const JxsPlanBand& b : plan.bands) {
        qmax = std::max(qmax, 14u + b.gain + (b.priority < plan.maxR ? 1u : 0u));
    }
    plan.maxQ = static_cast<std::uint8_t>(qmax);
}

void makePackets(JxsEncodingPlan& plan) {
    std::size_t coefficientOffset = 0;
    std::size_t gcliOffset = 0;
    std::size_t sigOffset = 0;
    plan.lineOfBand[0].assign(plan.bands.size(), -1);
    plan.lineOfBand[1].assign(plan.bands.size(), -1);
    for (const JxsPacketLayout& layout : plan.geometry.packets) {
        JxsPlanPacket packet;
        packet.firstLine = static_cast<std::uint16_t>(plan.lines.size());
        for (const JxsPacketLine& entry : layout.lines) {
            JxsPlanLine l;
            l.band = entry.band;
            l.line = entry.line;
            l.width = plan.bands[entry.band].width;
            l.groups = static_cast<std::uint32_t>((l.width + kJxsGroupSize - 1) / kJxsGroupSize);
            l.significanceGroups =
                static_cast<std::uint32_t>((l.groups + kJxsSignificanceGroup - 1) / kJxsSignificanceGroup);
            l.coefficientOffset = coefficientOffset;
            l.gcliOffset = gcliOffset;
            l.sigMaxOffset = sigOffset;
            coefficientOffset += padTo(l.width, 32);
            gcliOffset += padTo(l.groups, 16);
            sigOffset += padTo(l.significanceGroups, 16);
            plan.lineOfBand[entry.line][entry.band] = static_cast<int>(plan.lines.size());
            plan.lines.push_back(l);
        }
        packet.lineCount = static_cast<std::uint16_t>(plan.lines.size() - packet.firstLine);
        plan.packets.push_back(packet);
    }
    plan.coefficientsPerPrecinct = coefficientOffset;
    plan.gcliBytesPerPrecinct = gcliOffset;
    plan.sigMaxBytesPerPrecinct = sigOffset;
}

std::uint32_t presentPackets(const JxsEncodingPlan& plan, std::uint32_t precinct) {
    std::uint32_t count = 0;
    for (const JxsPlanPacket& packet : plan.packets) {
        for (std::size_t i = 0; i < packet.lineCount; ++i) {
            if (plan.lineExists(packet.firstLine + i, precinct)) {
                ++count;
                break;
            }
        }
    }
    return count;
}

void makeBudgets(JxsEncodingPlan& plan) {
    const std::uint64_t total = plan.settings.codestreamBytes;
    const std::uint64_t slices = plan.sliceCount;
    const std::uint64_t precincts = plan.precinctCount;
    const std::uint64_t fixed = plan.mainHeader.size() + 2 + 6 * slices;
    if (total <= fixed) throw std::invalid_argument("the bit rate is too low for the codestream headers");
    const std::uint64_t available = total - fixed;
    const std::uint64_t perPrecinct = available / precincts;
    const std::uint64_t leftover = available - perPrecinct * precincts;

    std::vector<std::uint64_t> sliceData(slices);
    std::uint64_t handedOut = 0;
    for (std::uint64_t t = 0; t < slices; ++t) {
        const std::uint64_t n = std::min<std::uint64_t>(plan.precinctsPerSlice, precincts - t * plan.precinctsPerSlice);
        sliceData[t] = n * perPrecinct + leftover * n / precincts;
        handedOut += sliceData[t];
    }
    for (std::uint64_t t = 0; handedOut < available && t + 1 < slices; ++t, ++handedOut) ++sliceData[t];
    std::uint64_t othersData = 0;
    for (std::uint64_t t = 0; t + 1 < slices; ++t) othersData += sliceData[t];
    sliceData[slices - 1] = available - othersData;

    plan.sliceOffset.resize(slices);
    plan.sliceBytes.resize(slices);
    plan.precinctBudget.assign(slices, {});
    std::uint64_t offset = plan.mainHeader.size();
    for (std::uint64_t t = 0; t < slices; ++t) {
        const bool last = t + 1 == slices;
        plan.sliceOffset[t] = offset;
        plan.sliceBytes[t] = sliceData[t] + 6 + (last ? 2 : 0);
        offset += plan.sliceBytes[t];
        const std::uint64_t data = sliceData[t];
        const std::uint64_t first = t * plan.precinctsPerSlice;
        const std::uint64_t n = std::min<std::uint64_t>(plan.precinctsPerSlice, precincts - first);
        if (data >= plan.precinctHeaderBytes && data - plan.precinctHeaderBytes >= (1u << 20)) {
            throw std::invalid_argument("the bit rate exceeds what a precinct can carry at this picture size");
        }
        // The first precinct gets 10 % more: it is the only one no predecessor can pass unused bytes to.
        std::vector<std::uint64_t> budget(n);
        if (n == 1) {
            budget[0] = data;
        } else {
            budget[0] = std::min<std::uint64_t>(data / n * 110 / 100, data);
            const std::uint64_t others = (data - budget[0]) / (n - 1);
            for (std::uint64_t i = 1; i < n; ++i) budget[i] = others;
            const std::uint64_t rest = data - budget[0] - others * (n - 1);
            for (std::uint64_t i = 0; i < rest; ++i) ++budget[i];
        }
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::uint64_t headers =
                plan.precinctHeaderBytes + 5ull * presentPackets(plan, static_cast<std::uint32_t>(first + i));
            if (budget[i] < headers) {
                throw std::invalid_argument("the bit rate is too low for the precinct headers");
            }
            plan.precinctBudget[t].push_back(static_cast<std::uint32_t>(budget[i]));
        }
    }
}

}  // namespace

std::pair<std::uint8_t, std::uint8_t> jxsLargestDecomposition(std::uint32_t width, std::uint32_t height,
                                                              JxsChroma chroma) {
    for (int vertical = 2; vertical >= 0; --vertical) {
        for (int horizontal = 5; horizontal >= std::max(vertical, 1); --horizontal) {
            JxsMainHeader h;
            h.width = static_cast<std::uint16_t>(width);
            h.height = static_cast<std::uint16_t>(height);
            h.componentCount = 3;
            h.sliceHeight = 1;
            h.levelsX = static_cast<std::uint8_t>(horizontal);
            h.levelsY = static_cast<std::uint8_t>(vertical);
            for (std::size_t c = 0; c < 3; ++c) {
                h.components[c].bitDepth = 10;
                h.components[c].sx = (c == 0 || chroma == JxsChroma::yuv444) ? 1 : 2;
                h.components[c].sy = 1;
            }
            try {
                buildJxsGeometry(h);
                return {static_cast<std::uint8_t>(horizontal), static_cast<std::uint8_t>(vertical)};
            } catch (const JxsError&) {
            }
        }
    }
    return {0, 0};
}

JxsEncodingPlan makeJxsEncodingPlan(const JxsEncoderSettings& settings) {
    JxsEncodingPlan plan;
    plan.settings = settings;
    const JxsEncoderSettings& s = settings;
    if (s.width < 2 || s.height < 1 || s.width > 8192 || s.height > 4320) {
        throw std::invalid_argument("picture size outside 2x1 .. 8192x4320");
    }
    if (s.chroma == JxsChroma::yuv422 && s.width % 2 != 0) throw std::invalid_argument("4:2:2 needs an even width");
    if (s.horizontalLevels < 1 || s.horizontalLevels > 5 || s.verticalLevels > 2 ||
        s.verticalLevels > s.horizontalLevels) {
        throw std::invalid_argument("unsupported wavelet decomposition");
    }
    if (s.codestreamBytes > 0xffffffffu) {
        throw std::invalid_argument("the bit rate exceeds what a codestream can announce");
    }
    if (s.sliceHeightLines == 0) throw std::invalid_argument("slice height must be at least one line");
    plan.componentWidth[0] = s.width;
    plan.componentWidth[1] = plan.componentWidth[2] = s.chroma == JxsChroma::yuv444 ? s.width : s.width / 2;
    const std::uint32_t precinctHeight = 1u << s.verticalLevels;
    const std::uint32_t sliceLines = std::min(s.sliceHeightLines, s.height);

    JxsMainHeader& h = plan.header;
    h.capabilityByteCount = 2;
    h.capabilityBytes = {0x00, 0x80};  // raw-mode switch per packet
    h.codestreamBytes = static_cast<std::uint32_t>(std::min<std::uint64_t>(s.codestreamBytes, 0xffffffffu));
    h.width = static_cast<std::uint16_t>(s.width);
    h.height = static_cast<std::uint16_t>(s.height);
    h.sliceHeight = static_cast<std::uint16_t>((sliceLines + precinctHeight - 1) / precinctHeight);
    h.componentCount = 3;
    h.groupSize = 4;
    h.significanceGroupSize = 8;
    h.waveletBits = 20;
    h.fractionBits = 8;
    h.rawCountBits = 4;
    h.levelsX = s.horizontalLevels;
    h.levelsY = s.verticalLevels;
    h.rawModeSwitch = true;
    h.quantizer = s.quantizer == JxsQuantizer::uniform ? 1 : 0;
    for (std::size_t c = 0; c < 3; ++c) {
        h.components[c].bitDepth = 10;
        h.components[c].sx = (c == 0 || s.chroma == JxsChroma::yuv444) ? 1 : 2;
        h.components[c].sy = 1;
    }
    try {
        plan.geometry = buildJxsGeometry(h);
    } catch (const JxsError&) {
        throw std::invalid_argument("the picture is too small for its wavelet decomposition");
    }
    if (plan.geometry.packetHeaderBytes != 5) {
        throw std::invalid_argument("the picture is too wide for short packet headers");
    }
    makeBands(plan);
    makeWeights(plan);
    h.weightCount = static_cast<std::uint16_t>(plan.bands.size());
    for (std::size_t b = 0; b < plan.bands.size(); ++b) h.weights[b] = {plan.bands[b].gain, plan.bands[b].priority};
    makePackets(plan);
    plan.mainHeader = writeJxsMainHeader(h);
    plan.precinctHeight = precinctHeight;
    plan.precinctCount = plan.geometry.precinctRows;
    plan.precinctsPerSlice = plan.geometry.sliceRows;
    plan.sliceCount = plan.geometry.sliceCount;
    plan.precinctHeaderBytes = plan.geometry.precinctHeaderBytes;
    makeBudgets(plan);
    return plan;
}

}  // namespace vexlor::xs
