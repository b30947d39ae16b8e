/*
 * Turns encoder settings into a JxsEncodingPlan. It validates the request, fills the main header,
 * builds the geometry from it, and derives band weights, the packet line layout with scratch
 * offsets, the serialized header and the slice and precinct byte budgets. makeJxsEncodingPlan runs
 * these steps in a fixed order because each reads what earlier ones filled: bands before weights,
 * weights before the WGT table, the written header before the budgets that subtract its size.
 */
#include "jpegxs/codec/encoding_plan.h"

#include "jpegxs/codec/gcli.h"
#include "jpegxs/codec/jxs_error.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace vexlor::xs {
namespace {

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
        band.exists = g.exists;
        if (g.exists) band.energy = jxsBandEnergy(plan.geometry, g);
    }
}

// maxR is one more than the largest priority, capped at one less than the existing band count.
// maxQ is the largest 14 + gain over existing bands, plus 1 where the priority is below maxR.
// Example: largest priority 9 with 20 bands gives maxR 10, and a band with gain 2 and priority 3
// contributes 17.
void makeWeights(JxsEncodingPlan& plan) {
    const std::vector<JxsBandWeight> weights = jxsBandWeights(plan.geometry, plan.settings.chroma);
    std::uint8_t largestPriority = 0;
    for (std::size_t g = 0; g < plan.bands.size(); ++g) {
        if (!plan.bands[g].exists) continue;
        plan.bands[g].gain = weights[g].gain;
        plan.bands[g].priority = weights[g].priority;
        largestPriority = std::max(largestPriority, weights[g].priority);
    }
    plan.existingBandCount = plan.geometry.existingBandCount;
    plan.maxR = static_cast<std::uint8_t>(std::min<std::size_t>(largestPriority + 1u, plan.existingBandCount - 1));
    unsigned qmax = 0;
    for (const JxsPlanBand& b : plan.bands) {
        if (b.exists) qmax = std::max(qmax, 14u + b.gain + (b.priority < plan.maxR ? 1u : 0u));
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

// Component 0 is never sub-sampled. The other two are halved horizontally unless 4:4:4, and
// vertically only for 4:2:0, so 4:2:2 gives sx 2, sy 1.
void setComponents(JxsMainHeader& h, JxsChroma chroma, std::uint8_t bitDepth) {
    for (std::size_t c = 0; c < 3; ++c) {
        h.components[c].bitDepth = bitDepth;
        h.components[c].sx = (c == 0 || chroma == JxsChroma::yuv444) ? 1 : 2;
        h.components[c].sy = (c == 0 || chroma != JxsChroma::yuv420) ? 1 : 2;
    }
}

// Counts the packets with at least one line that plan.lineExists reports for this precinct;
// makeBudgets charges 5 header bytes for each.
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

// Splits the bytes left after the main header, 2 closing bytes and 6 per slice, across slices by
// their precinct counts. Example: total 10000, header 100, 5 precincts in slices of 3 and 2. That
// gives fixed 114 and available 9886, which is 1977 per precinct with 1 left over. Slice 0 gets
// 5931 and slice 1 gets 3954. The unplaced byte goes to slice 0, making 5932, and the last slice
// takes exactly the remainder.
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
    // Bytes lost to integer division go one at a time to the slices before the last. The last
    // slice is then set to the exact remainder, so the slice data always sums to available.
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
        // Adds back the 6 slice-header bytes, and for the last slice the 2 closing bytes, so the
        // slices tile the codestream after the main header.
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
            // With n above 1, take data 5932 over 3 precincts: the first gets 5932 / 3 * 110 / 100
            // = 2174, and the others get (5932 - 2174) / 2 = 1879 each. Any remainder goes one
            // byte each, starting from the first precinct.
            budget[0] = std::min<std::uint64_t>(data / n * 110 / 100, data);
            const std::uint64_t others = (data - budget[0]) / (n - 1);
            for (std::uint64_t i = 1; i < n; ++i) budget[i] = others;
            const std::uint64_t rest = data - budget[0] - others * (n - 1);
            for (std::uint64_t i = 0; i < rest; ++i) ++budget[i];
        }
        for (std::uint64_t i = 0; i < n; ++i) {
            // Each precinct must at least hold its header plus 5 bytes per present packet, or the
            // rate is rejected.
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

// Tries decompositions from 5 horizontal and 2 vertical levels downward, vertical levels in the
// outer loop. It never tries more vertical than horizontal levels, and requires at least one
// vertical level for 4:2:0. It returns the first one buildJxsGeometry accepts for this size, using
// bit depth 10 and slice height 1, or {0, 0} when none passes.
std::pair<std::uint8_t, std::uint8_t> jxsLargestDecomposition(std::uint32_t width, std::uint32_t height,
                                                              JxsChroma chroma) {
    const int leastVertical = chroma == JxsChroma::yuv420 ? 1 : 0;
    for (int vertical = 2; vertical >= leastVertical; --vertical) {
        for (int horizontal = 5; horizontal >= vertical; --horizontal) {
            JxsMainHeader h;
            h.width = static_cast<std::uint16_t>(width);
            h.height = static_cast<std::uint16_t>(height);
            h.componentCount = 3;
            h.sliceHeight = 1;
            h.levelsX = static_cast<std::uint8_t>(horizontal);
            h.levelsY = static_cast<std::uint8_t>(vertical);
            setComponents(h, chroma, 10);
            try {
                buildJxsGeometry(h);
                return {static_cast<std::uint8_t>(horizontal), static_cast<std::uint8_t>(vertical)};
            } catch (const JxsError&) {
            }
        }
    }
    return {0, 0};
}

// Explicit settings decide directly. Automatic shares when luma plus both chroma planes hold at
// most kJxsWholePictureSamples; 1920x1080 4:2:2 counts 2073600 + 2 * 960 * 1080 = 4147200.
bool jxsSharesWholePicture(const JxsEncodingPlan& plan) {
    switch (plan.settings.rateAllocation) {
        case JxsRateAllocation::fixedSlices: return false;
        case JxsRateAllocation::wholePicture: return true;
        case JxsRateAllocation::automatic: break;
    }
    const std::uint64_t samples = std::uint64_t{plan.componentWidth[0]} * plan.componentHeight[0] +
                                  2ull * plan.componentWidth[1] * plan.componentHeight[1];
    return samples <= kJxsWholePictureSamples;
}

JxsEncodingPlan makeJxsEncodingPlan(const JxsEncoderSettings& settings) {
    JxsEncodingPlan plan;
    plan.settings = settings;
    const JxsEncoderSettings& s = settings;
    if (s.width < 2 || s.height < 1 || s.width > 8192 || s.height > 4320) {
        throw std::invalid_argument("picture size outside 2x1 .. 8192x4320");
    }
    if (s.chroma != JxsChroma::yuv444 && s.width % 2 != 0) {
        throw std::invalid_argument("4:2:2 and 4:2:0 need an even width");
    }
    if (s.chroma == JxsChroma::yuv420 && s.height % 2 != 0) throw std::invalid_argument("4:2:0 needs an even height");
    if (s.bitDepth < 8 || s.bitDepth > 12) throw std::invalid_argument("sample bit depth outside 8..12");
    if (s.horizontalLevels > 5 || s.verticalLevels > 2) {
        throw std::invalid_argument("a decomposition has at most 5 horizontal and 2 vertical levels");
    }
    if (s.verticalLevels > s.horizontalLevels) {
        throw std::invalid_argument("a decomposition cannot have more vertical than horizontal levels");
    }
    if (s.chroma == JxsChroma::yuv420 && s.verticalLevels == 0) {
        throw std::invalid_argument("4:2:0 needs at least one vertical decomposition level");
    }
    if (s.codestreamBytes > 0xffffffffu) {
        throw std::invalid_argument("the bit rate exceeds what a codestream can announce");
    }
    if (s.sliceHeightLines == 0) throw std::invalid_argument("slice height must be at least one line");
    plan.componentWidth[0] = s.width;
    // Chroma planes are half width unless 4:4:4 and half height only for 4:2:0, where they also
    // get one vertical level fewer.
    plan.componentWidth[1] = plan.componentWidth[2] = s.chroma == JxsChroma::yuv444 ? s.width : s.width / 2;
    plan.componentHeight[0] = s.height;
    plan.componentHeight[1] = plan.componentHeight[2] = s.chroma == JxsChroma::yuv420 ? s.height / 2 : s.height;
    plan.componentVerticalLevels[0] = s.verticalLevels;
    plan.componentVerticalLevels[1] = plan.componentVerticalLevels[2] =
        static_cast<std::uint8_t>(s.verticalLevels - (s.chroma == JxsChroma::yuv420 ? 1 : 0));
    // A precinct spans 2^verticalLevels lines, and the slice height becomes precinct rows rounded
    // up. With 2 vertical levels, 16 lines give 4 rows and 10 lines give 3.
    const std::uint32_t precinctHeight = 1u << s.verticalLevels;
    const std::uint32_t sliceLines = std::min(s.sliceHeightLines, s.height);

    JxsMainHeader& h = plan.header;
    h.capabilityByteCount = 2;
    // Raw-mode switch per packet, and vertical sub-sampling for 4:2:0.
    h.capabilityBytes = {static_cast<std::uint8_t>(s.chroma == JxsChroma::yuv420 ? 0x08 : 0x00), 0x80};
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
    setComponents(h, s.chroma, s.bitDepth);
    try {
        plan.geometry = buildJxsGeometry(h);
    } catch (const JxsError&) {
        throw std::invalid_argument("the picture is too small for its wavelet decomposition");
    }
    // Only the 5-byte packet header is supported, which is also what the budget charge per packet
    // assumes.
    if (plan.geometry.packetHeaderBytes != 5) {
        throw std::invalid_argument("the picture is too wide for short packet headers");
    }
    makeBands(plan);
    makeWeights(plan);
    h.weightCount = 0;
    for (const JxsPlanBand& band : plan.bands) {
        if (band.exists) h.weights[h.weightCount++] = {band.gain, band.priority};
    }
    makePackets(plan);
    // The header is serialized only now, once its weights are filled; makeBudgets subtracts its
    // size, and it reads the counts assigned next.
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
