// The arithmetic of the flash-and-beep check: pairing, beep onsets, flash edges, statistics and the plot.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "beep_onset_detector.h"
#include "flash_beep_pairing.h"
#include "flash_edge_detector.h"
#include "offset_plot.h"
#include "offset_statistics.h"
#include "support/temp_dir.h"

namespace vexlor::xs::tool {
namespace {

// Nanoseconds per millisecond: cases are written in ms and scaled before they reach the detectors.
constexpr std::int64_t kMs = 1'000'000;
using Kind = PairingOutcome::Kind;

// One outcome in whole ms, with -1 on the side its kind lacks: the beep of FlashWithoutBeep, the
// flash of BeepWithoutFlash.
struct Expected {
    Kind kind;
    std::int64_t flashMs;
    std::int64_t beepMs;
};

struct PairingCase {
    const char* name;
    std::vector<std::int64_t> flashesMs;
    std::vector<std::int64_t> beepsMs;
    std::vector<Expected> outcomes;  // in time order
};

// Runs a case through a FlashBeepPairing in one of two ways and returns every outcome in ms, so
// the test can demand that deciding early, while events arrive, gives exactly what deciding
// everything at finish() gives.
std::vector<Expected> decideAll(const PairingCase& c, std::int64_t periodMs, bool stepwise) {
    FlashBeepPairing pairing(periodMs * kMs);
    std::vector<PairingOutcome> outcomes;
    if (stepwise) {
        // Events arrive as a meter finds them, each kind in order, settled every 100 ms.
        std::size_t flash = 0;
        std::size_t beep = 0;
        // Starting at -1000 ms puts the cases' negative times (-300, -70) before the first settle
        // that could pass them; the last step, 9,900 ms, comes after every case time.
        for (std::int64_t nowMs = -1000; nowMs < 10'000; nowMs += 100) {
            // The comparison is strict: an event at exactly nowMs joins on the next step, so
            // settle never sees an event at its own time.
            while (flash < c.flashesMs.size() && c.flashesMs[flash] < nowMs)
                pairing.addFlash(c.flashesMs[flash++] * kMs);
            while (beep < c.beepsMs.size() && c.beepsMs[beep] < nowMs) pairing.addBeep(c.beepsMs[beep++] * kMs);
            const std::vector<PairingOutcome> settled = pairing.settle(nowMs * kMs);
            outcomes.insert(outcomes.end(), settled.begin(), settled.end());
        }
    } else {
        // All beeps go in before any flash, so the result must not depend on the two kinds
        // arriving interleaved.
        for (const std::int64_t ms : c.beepsMs) pairing.addBeep(ms * kMs);
        for (const std::int64_t ms : c.flashesMs) pairing.addFlash(ms * kMs);
    }
    const std::vector<PairingOutcome> rest = pairing.finish();
    outcomes.insert(outcomes.end(), rest.begin(), rest.end());
    std::vector<Expected> result;
    for (const PairingOutcome& outcome : outcomes) {
        // The division truncates, which is exact here because every case time is a whole number of
        // ms.
        result.push_back({outcome.kind, outcome.kind == Kind::BeepWithoutFlash ? -1 : outcome.flashNs / kMs,
                          outcome.kind == Kind::FlashWithoutBeep ? -1 : outcome.beepNs / kMs});
    }
    return result;
}

TEST(FlashBeepPairing, PairsNearestPartnersAndReportsTheRestWithoutShiftingAnyPair) {
    // With a 1,000 ms period, partners exactly 500 ms apart stay unpaired, and an unmatched event
    // is reported alone instead of taking a neighbour's partner: in the late-beep case, beep 1,300
    // is 700 ms from flash 2,000, which keeps its closer beep at 2,300.
    const std::vector<PairingCase> cases{
        {"beeps after",
         {0, 1000, 2000},
         {20, 1020, 2020},
         {{Kind::Pair, 0, 20}, {Kind::Pair, 1000, 1020}, {Kind::Pair, 2000, 2020}}},
        {"beeps before",
         {0, 1000, 2000},
         {-20, 980, 1980},
         {{Kind::Pair, 0, -20}, {Kind::Pair, 1000, 980}, {Kind::Pair, 2000, 1980}}},
        {"a beep lost",
         {0, 1000, 2000},
         {20, 2020},
         {{Kind::Pair, 0, 20}, {Kind::FlashWithoutBeep, 1000, -1}, {Kind::Pair, 2000, 2020}}},
        {"a flash lost",
         {0, 2000},
         {20, 1020, 2020},
         {{Kind::Pair, 0, 20}, {Kind::BeepWithoutFlash, -1, 1020}, {Kind::Pair, 2000, 2020}}},
        {"an extra flash after the real one",
         {0, 60, 1000},
         {20, 1020},
         {{Kind::Pair, 0, 20}, {Kind::FlashWithoutBeep, 60, -1}, {Kind::Pair, 1000, 1020}}},
        {"an extra flash before the real one",
         {-70, 0, 1000},
         {20, 1020},
         {{Kind::FlashWithoutBeep, -70, -1}, {Kind::Pair, 0, 20}, {Kind::Pair, 1000, 1020}}},
        {"an extra beep",
         {0, 1000},
         {20, 300, 1020},
         {{Kind::Pair, 0, 20}, {Kind::BeepWithoutFlash, -1, 300}, {Kind::Pair, 1000, 1020}}},
        {"half a period apart is too far",
         {0},
         {500},
         {{Kind::FlashWithoutBeep, 0, -1}, {Kind::BeepWithoutFlash, -1, 500}}},
        {"a late beep whose flash was lost stays alone",
         {0, 2000},
         {300, 1300, 2300},
         {{Kind::Pair, 0, 300}, {Kind::BeepWithoutFlash, -1, 1300}, {Kind::Pair, 2000, 2300}}},
        {"an early beep whose flash was lost stays alone",
         {0, 2000},
         {-300, 700, 1700},
         {{Kind::Pair, 0, -300}, {Kind::BeepWithoutFlash, -1, 700}, {Kind::Pair, 2000, 1700}}},
        {"nothing", {}, {}, {}},
    };
    for (const PairingCase& c : cases) {
        for (const bool stepwise : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (stepwise ? ", settled as events arrive" : ", all at the end"));
            const std::vector<Expected> outcomes = decideAll(c, 1000, stepwise);
            ASSERT_EQ(outcomes.size(), c.outcomes.size());
            for (std::size_t index = 0; index < outcomes.size(); ++index) {
                EXPECT_EQ(outcomes[index].kind, c.outcomes[index].kind) << "outcome " << index;
                EXPECT_EQ(outcomes[index].flashMs, c.outcomes[index].flashMs) << "outcome " << index;
                EXPECT_EQ(outcomes[index].beepMs, c.outcomes[index].beepMs) << "outcome " << index;
            }
        }
    }
}

TEST(FlashBeepPairing, LeavesAnEventUndecidedWhileItsPartnerMayStillArrive) {
    FlashBeepPairing pairing(1000 * kMs);
    pairing.addFlash(0);
    EXPECT_TRUE(pairing.settle(900 * kMs).empty());  // a beep up to 500 ms later, or a closer rival, may come
    pairing.addBeep(450 * kMs);
    EXPECT_TRUE(pairing.settle(999 * kMs).empty());
    // The pair at 0 and 450 ms is settled only once the clock passes 1,000 ms, one period after
    // the flash.
    const std::vector<PairingOutcome> settled = pairing.settle(1001 * kMs);
    ASSERT_EQ(settled.size(), 1u);
    EXPECT_EQ(settled[0].kind, Kind::Pair);
    EXPECT_EQ(settled[0].beepNs, 450 * kMs);
}

// A 10 ms cosine beep of level 0.5 at each of `startFrames` in `totalFrames` frames of silence.
std::vector<float> beeps(const std::vector<std::uint32_t>& startFrames, std::uint32_t totalFrames) {
    // Interleaved stereo: two floats per frame, with the same value in both channels.
    std::vector<float> samples(std::size_t{totalFrames} * 2, 0.0f);
    for (const std::uint32_t start : startFrames) {
        // A beep that starts within 480 frames of the end is cut off at totalFrames.
        for (std::uint32_t frame = start; frame < std::min(start + 480, totalFrames); ++frame) {
            // The cosine starts at its peak, so a beep's first frame already has level 0.5.
            const auto value = static_cast<float>(0.5 * std::cos(2 * M_PI * 1000 * (frame - start) / 48'000.0));
            samples[2 * frame] = value;
            samples[2 * frame + 1] = value;
        }
    }
    return samples;
}

// Feeds the samples in chunks of chunkFrames, the last one shorter, and passes each chunk's first
// frame as position 1,000,000 + first, so onsets come back as absolute frame numbers: 20,000
// frames in chunks of 4,096 make four full chunks and one of 3,616.
std::vector<std::uint64_t> onsetsIn(const std::vector<float>& samples, std::uint32_t chunkFrames) {
    BeepOnsetDetector detector(0.1f, 2'400);
    std::vector<std::uint64_t> onsets;
    const auto totalFrames = static_cast<std::uint32_t>(samples.size() / 2);
    for (std::uint32_t first = 0; first < totalFrames; first += chunkFrames) {
        const std::uint32_t frames = std::min(chunkFrames, totalFrames - first);
        const std::vector<std::uint64_t> found = detector.feed(samples.data() + 2 * first, frames, 1'000'000 + first);
        onsets.insert(onsets.end(), found.begin(), found.end());
    }
    return onsets;
}

TEST(BeepOnsetDetector, FindsTheFirstSampleOfEachBeepAfterAQuietWhateverTheChunks) {
    // The first beep has 3,000 quiet frames before it, and the second has 6,120 after the first
    // ends at 3,480, both more than 2,400.
    const std::vector<float> samples = beeps({3'000, 9'600, 12'400}, 20'000);
    // The chunk sizes run from one frame per call to the whole buffer in one call, so onsets are
    // also checked when a beep falls across a chunk boundary.
    for (const std::uint32_t chunk : {1u, 480u, 4'096u, 20'000u}) {
        SCOPED_TRACE("chunks of " + std::to_string(chunk));
        // The third starts 2,320 frames after the second ends: less quiet than 50 ms, so it is no new beep.
        EXPECT_EQ(onsetsIn(samples, chunk), (std::vector<std::uint64_t>{1'003'000, 1'009'600}));
    }
}

TEST(BeepOnsetDetector, AudioJustAfterAGapIsNoOnsetAndSilentPacketsCountAsQuiet) {
    BeepOnsetDetector detector(0.1f, 2'400);
    const std::vector<float> loud = beeps({0}, 480);
    EXPECT_TRUE(detector.feed(loud.data(), 480, 0).empty());  // no quiet seen yet: a beep already under way
    // A null packet of 2,400 frames stands for silence and counts as quiet, so the next beep at
    // 2,880 is an onset.
    EXPECT_TRUE(detector.feed(nullptr, 2'400, 480).empty());
    EXPECT_EQ(detector.feed(loud.data(), 480, 2'880), (std::vector<std::uint64_t>{2'880}));
    EXPECT_TRUE(detector.feed(nullptr, 4'800, 3'360).empty());
    // restart forgets the quiet seen so far, so the beep at 9,000 is treated like the very first
    // one.
    detector.restart();
    EXPECT_TRUE(detector.feed(loud.data(), 480, 9'000).empty());
}

TEST(FlashEdgeDetector, CountsEachRiseOnceWithHysteresisAndNoneForAFlashAlreadyLit) {
    FlashEdgeDetector detector(0.35, 0.65);
    const std::vector<std::pair<double, bool>> readings{
        {0.9, false},                                            // lit when watching began: no edge
        {0.1, false}, {0.7, true},  {0.5, false}, {0.7, false},  // a dip that stays above the lower threshold
        {0.3, false}, {0.6, false}, {0.66, true}, {1.0, false}, {0.0, false}, {1.0, true},
    };
    // A rise counts only when a reading passes the upper threshold after one below the lower: 0.3
    // rearms, 0.6 falls short of 0.65 and 0.66 fires.
    for (std::size_t index = 0; index < readings.size(); ++index) {
        EXPECT_EQ(detector.observe(readings[index].first), readings[index].second) << "reading " << index;
    }
}

TEST(FlashEdgeDetector, MeanLuminanceOfTenAndEightBitPixels) {
    const ScreenPixelLayout tenBit{20, 10, 0, 10};
    // All three 10-bit fields are full, at shifts 20, 10 and 0.
    const std::uint32_t white10 = 1023u << 20 | 1023u << 10 | 1023u;
    const std::uint32_t green10 = 1023u << 10;
    const std::vector<std::uint32_t> pixels{white10, green10, 0, white10};
    // The expected mean uses BT.709 luma weights, where full green alone is 0.7152 and full red
    // alone is 0.2126.
    EXPECT_NEAR(meanLuminance(reinterpret_cast<const std::uint8_t*>(pixels.data()), 8, 2, 2, tenBit),
                (1 + 0.7152 + 0 + 1) / 4, 1e-9);
    const ScreenPixelLayout eightBit{16, 8, 0, 8};
    const std::vector<std::uint32_t> red{0xFF0000u, 0xFF0000u};
    EXPECT_NEAR(meanLuminance(reinterpret_cast<const std::uint8_t*>(red.data()), 8, 2, 1, eightBit), 0.2126, 1e-9);
}

TEST(OffsetStatistics, MedianNearestRankPercentilesAndLargestMagnitude) {
    // Values 1 to 200 plus one outlier of -300 make 201 values: sorted rank 101 is 100,
    // nearest-rank p1 (rank ceil(2.01) = 3) is 2, and p99 (rank ceil(198.99) = 199) is 198.
    std::vector<double> offsets;
    for (int i = 1; i <= 200; ++i) offsets.push_back(i);
    offsets.push_back(-300);
    const OffsetStatistics statistics = summarizeOffsets(offsets);
    EXPECT_EQ(statistics.count, 201u);
    EXPECT_EQ(statistics.median, 100);
    EXPECT_EQ(statistics.p1, 2);
    EXPECT_EQ(statistics.p99, 198);
    EXPECT_EQ(statistics.maxAbs, 300);
    // An even count takes the mean of the middle two, and an empty input gives count 0 rather than
    // throwing.
    EXPECT_EQ(summarizeOffsets({4, 1}).median, 2.5);
    EXPECT_EQ(summarizeOffsets({}).count, 0u);
}

TEST(OffsetPlot, WritesAPngAndFailsOnAPathItCannotWrite) {
    const test::TempDir directory;
    const std::string path = (directory / "offsets.png").string();
    writeOffsetPlot(path, {{0, 19.5}, {1, 20.5}, {2, -3}, {60, 20}}, 20);
    const std::string bytes = test::readFileBytes(path);
    ASSERT_GT(bytes.size(), 1000u);
    // These are the fixed eight bytes of the PNG signature.
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // A parent directory that does not exist makes the write fail with runtime_error.
    EXPECT_THROW(writeOffsetPlot((directory / "missing" / "offsets.png").string(), {}, 0), std::runtime_error);
}

}  // namespace
}  // namespace vexlor::xs::tool
