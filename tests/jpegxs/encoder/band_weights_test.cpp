// The weights the encoder writes: the customary tables where they exist, and the wavelet-gain rule behind them.
#include "jpegxs/codec/band_weights.h"
#include "jpegxs/codec/encoding_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vexlor::xs {
namespace {

JxsGeometry geometryOf(JxsChroma chroma, std::uint8_t horizontal, std::uint8_t vertical) {
    JxsEncoderSettings settings;
    settings.width = 256;
    settings.height = 64;
    settings.chroma = chroma;
    settings.horizontalLevels = horizontal;
    settings.verticalLevels = vertical;
    settings.codestreamBytes = 20'000;
    return makeJxsEncodingPlan(settings).geometry;
}

// Luma bands from first refined to last, as (kind, level); the HL and LH bands of a level have equal gains, so
// they share a kind here.
std::vector<std::pair<JxsBandKind, std::uint8_t>> lumaRefinementOrder(const JxsGeometry& geometry,
                                                                      const std::vector<JxsBandWeight>& weights) {
    std::vector<std::uint16_t> luma;
    for (std::uint16_t b = 0; b < geometry.bandCount; ++b) {
        if (geometry.bands[b].exists && geometry.bands[b].component == 0) luma.push_back(b);
    }
    std::sort(luma.begin(), luma.end(), [&](auto a, auto b) { return weights[a].priority < weights[b].priority; });
    std::vector<std::pair<JxsBandKind, std::uint8_t>> order;
    for (std::uint16_t b : luma) {
        const JxsBandGeometry& band = geometry.bands[b];
        order.emplace_back(band.kind == JxsBandKind::lowHigh ? JxsBandKind::highLow : band.kind, band.level);
    }
    return order;
}

// The rule reproduces the customary 4:2:2 tables' gains and the order in which they refine the luma bands.
TEST(BandWeightsTest, WaveletGainRuleReproducesTheCustomaryTablesAtFiveHorizontalLevels) {
    for (std::uint8_t vertical : {0, 2}) {
        SCOPED_TRACE(std::to_string(vertical) + " vertical levels");
        const JxsGeometry geometry = geometryOf(JxsChroma::yuv422, 5, vertical);
        const std::vector<JxsBandWeight> table = jxsBandWeights(geometry, JxsChroma::yuv422);
        const std::vector<JxsBandWeight> derived = jxsDerivedBandWeights(geometry, JxsChroma::yuv422);
        for (std::uint16_t b = 0; b < geometry.bandCount; ++b) EXPECT_EQ(derived[b].gain, table[b].gain) << b;
        EXPECT_EQ(lumaRefinementOrder(geometry, derived), lumaRefinementOrder(geometry, table));
    }
    // 4:4:4 keeps its own table, which gives luma one more gain step than chroma; so does the rule.
    const JxsGeometry geometry = geometryOf(JxsChroma::yuv444, 5, 2);
    const std::vector<JxsBandWeight> table = jxsBandWeights(geometry, JxsChroma::yuv444);
    const std::vector<JxsBandWeight> derived = jxsDerivedBandWeights(geometry, JxsChroma::yuv444);
    for (std::uint16_t b = 0; b < geometry.bandCount; ++b) EXPECT_EQ(derived[b].gain, table[b].gain) << b;
}

}  // namespace
}  // namespace vexlor::xs
