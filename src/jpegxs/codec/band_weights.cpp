/*
 * Chooses the gain and priority of every JPEG XS band. Layouts that match a built-in table take
 * its values by band index, and all other layouts derive them from the energy of each band's 5/3
 * synthesis basis. synthesisEnergy builds that basis one dimension at a time, and jxsBandEnergy
 * multiplies a horizontal and a vertical factor for each band kind. jxsDerivedBandWeights then
 * turns half the log2 of that energy into a whole-number gain and ranks the bands by the leftover
 * fraction to set their priority.
 */
#include "jpegxs/codec/band_weights.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <numeric>
#include <utility>

namespace vexlor::xs {
namespace {

// One customary layout, keyed by the vertical and horizontal decomposition levels of component 0,
// with gains and priorities indexed by global band index.
struct WeightTable {
    std::uint8_t verticalLevels;
    std::uint8_t horizontalLevels;
    std::vector<std::uint8_t> gains;
    std::vector<std::uint8_t> priorities;
};

// Expands (count, value) runs: {{3, 1}, {9, 0}} gives three 1s followed by nine 0s, twelve entries
// in all.
std::vector<std::uint8_t> repeat(std::initializer_list<std::pair<int, std::uint8_t>> runs) {
    std::vector<std::uint8_t> out;
    for (const auto& [count, value] : runs) out.insert(out.end(), static_cast<std::size_t>(count), value);
    return out;
}

// Gains and priorities per band in global band order, for 4:2:2 at each decomposition.
const std::vector<WeightTable>& weightTables422() {
    // Built once on first use; customaryTable scans it in order and takes the first entry whose
    // levels match.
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

// Only component 0's levels choose the table. 4:4:4 has a table only at 5 horizontal and 2
// vertical levels, while 4:2:0 and any unmatched layout return null so the caller derives the
// weights.
const WeightTable* customaryTable(const JxsGeometry& geometry, JxsChroma chroma) {
    const std::uint8_t nlx = geometry.components[0].levelsX;
    const std::uint8_t nly = geometry.components[0].levelsY;
    if (chroma == JxsChroma::yuv444) return nlx == 5 && nly == 2 ? &weightTable444() : nullptr;
    if (chroma != JxsChroma::yuv422) return nullptr;
    for (const WeightTable& table : weightTables422()) {
        if (table.horizontalLevels == nlx && table.verticalLevels == nly) return &table;
    }
    return nullptr;
}

// Energy of the 5/3 synthesis basis function of one coefficient after `levels` one-dimensional steps: a
// low-pass chain, or a high-pass coefficient at the coarsest of those steps.
double synthesisEnergy(unsigned levels, bool high) {
    // With no decomposition the basis is a single unit sample.
    if (levels == 0) return 1.0;
    // Example: one low step gives energy 0.25 + 1 + 0.25 = 1.5 and one high step gives 0.71875.
    // Two low steps build 0.25, 0.5, 0.75, 1, 0.75, 0.5, 0.25, with energy 2.75.
    const std::vector<double> low = {0.5, 1.0, 0.5};
    std::vector<double> basis = high ? std::vector<double>{-0.125, -0.25, 0.75, -0.25, -0.125} : low;
    // Each further level puts a zero between taps and convolves with the low-pass taps, so a basis
    // of n taps grows to 2n + 1.
    for (unsigned step = 1; step < levels; ++step) {
        std::vector<double> upsampled(2 * basis.size() - 1, 0.0);
        for (std::size_t i = 0; i < basis.size(); ++i) upsampled[2 * i] = basis[i];
        std::vector<double> next(upsampled.size() + low.size() - 1, 0.0);
        for (std::size_t i = 0; i < upsampled.size(); ++i) {
            for (std::size_t j = 0; j < low.size(); ++j) next[i + j] += upsampled[i] * low[j];
        }
        basis = std::move(next);
    }
    // The energy is the sum of the squared taps.
    return std::inner_product(basis.begin(), basis.end(), basis.begin(), 0.0);
}

}  // namespace

double jxsBandEnergy(const JxsGeometry& geometry, const JxsBandGeometry& band) {
    const JxsComponentGeometry& component = geometry.components[band.component];
    switch (band.kind) {
        // The low-low band carries every level in both directions, and a horizontalHigh band is
        // high in x at its own level but low through all vertical levels. The other kinds use
        // band.level in both directions.
        case JxsBandKind::lowLow:
            return synthesisEnergy(component.levelsX, false) * synthesisEnergy(component.levelsY, false);
        case JxsBandKind::horizontalHigh:
            return synthesisEnergy(band.level, true) * synthesisEnergy(component.levelsY, false);
        case JxsBandKind::highLow: return synthesisEnergy(band.level, true) * synthesisEnergy(band.level, false);
        case JxsBandKind::lowHigh: return synthesisEnergy(band.level, false) * synthesisEnergy(band.level, true);
        case JxsBandKind::highHigh: return synthesisEnergy(band.level, true) * synthesisEnergy(band.level, true);
    }
    // Reached only for a kind outside the enumerators listed above.
    return 1.0;
}

// A coefficient error e in a band whose basis has energy w costs w e^2 in the picture, so equal picture error
// for every band wants truncations apart by half the log2 of their energies: the whole part of that (rounded,
// plus one for luma in 4:4:4, where chroma has as many samples as luma) is the gain, and bands closer to their
// next whole step are refined first. The customary 4:2:2 tables at five horizontal levels follow the same rule.
std::vector<JxsBandWeight> jxsDerivedBandWeights(const JxsGeometry& geometry, JxsChroma chroma) {
    struct Candidate {
        std::uint16_t band;
        double fraction;
    };
    // Bands that do not exist are skipped below and keep this default weight.
    std::vector<JxsBandWeight> weights(geometry.bandCount);
    std::vector<Candidate> order;
    for (std::uint16_t b = 0; b < geometry.bandCount; ++b) {
        const JxsBandGeometry& band = geometry.bands[b];
        if (!band.exists) continue;
        const double lumaBonus = chroma == JxsChroma::yuv444 && band.component == 0 ? 1.0 : 0.0;
        // Example: a lowLow band of energy 1.5 gives an exponent of 0.5 × 0.585 + 0.5 ≈ 0.79, so
        // gain 0 and fraction 0.79. The same band as 4:4:4 luma gets gain 1 with the same
        // fraction.
        const double exponent = 0.5 * std::log2(jxsBandEnergy(geometry, band)) + lumaBonus + 0.5;
        // The fraction is measured against the clamped whole. An exponent below 0 gives a negative
        // fraction that sorts last, and one of 16 or more gives a fraction above 1 that sorts
        // first.
        const double whole = std::clamp(std::floor(exponent), 0.0, 15.0);
        weights[b].gain = static_cast<std::uint8_t>(whole);
        order.push_back({b, exponent - whole});
    }
    // The sort is stable, so bands with equal fractions keep ascending band order. Rank 0, the
    // largest fraction, is written as priority 0.
    std::stable_sort(order.begin(), order.end(),
                     [](const Candidate& a, const Candidate& b) { return a.fraction > b.fraction; });
    for (std::size_t rank = 0; rank < order.size(); ++rank) {
        weights[order[rank].band].priority = static_cast<std::uint8_t>(rank);
    }
    return weights;
}

// Copies the table entry by band index for every band below bandCount, including bands that do not
// exist.
std::vector<JxsBandWeight> jxsBandWeights(const JxsGeometry& geometry, JxsChroma chroma) {
    const WeightTable* table = customaryTable(geometry, chroma);
    if (table == nullptr) return jxsDerivedBandWeights(geometry, chroma);
    std::vector<JxsBandWeight> weights(geometry.bandCount);
    for (std::uint16_t b = 0; b < geometry.bandCount; ++b) {
        weights[b] = {table->gains[b], table->priorities[b]};
    }
    return weights;
}

}  // namespace vexlor::xs
