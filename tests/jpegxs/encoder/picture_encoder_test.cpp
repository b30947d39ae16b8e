// Whole codestreams: byte-exact agreement with the independent encoder where we follow its rules, round trips
// through our decoder at every vector's rate with the quality table, and exact sizes over shapes and rates.
#include "encoder/encoder_test_support.h"
#include "jpegxs/codec/jxs_decoder.h"
#include "jpegxs/codec/rate_control.h"
#include "jxs_test_vectors.h"
#include "platform/cpu_features.h"
#include "support/temp_dir.h"
#include "test_pattern.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>

namespace vexlor::xs::test {
namespace {

// For example, a name with ".src.yuv" gives XS_TEST_DATA_DIR/jpegxs/<name>.src.yuv.
std::string vectorPath(const std::string& name, const char* suffix) {
    return std::string(XS_TEST_DATA_DIR) + "/jpegxs/" + name + suffix;
}

// These are the coding options a vector was made with, and they must be copied into the settings
// for the bytes to match.
struct GoldenCase {
    const char* name;
    std::uint8_t horizontalLevels;
    std::uint8_t verticalLevels;
    std::uint32_t sliceHeight;
    JxsQuantizer quantizer;
};

// The vectors made with options this encoder also has: same settings, same bytes.
const GoldenCase kGoldenCases[] = {
    {"p01_422_64x32_default", 5, 2, 16, JxsQuantizer::deadzone},
    {"p02_422_64x32_h1v0", 1, 0, 16, JxsQuantizer::deadzone},
    {"p03_422_96x24_h3v1", 3, 1, 16, JxsQuantizer::deadzone},
    {"p04_444_64x32_default", 5, 2, 16, JxsQuantizer::deadzone},
    {"p05_422_128x48_uniform", 5, 2, 16, JxsQuantizer::uniform},
    {"p11_422_256x64_slice32", 5, 2, 32, JxsQuantizer::deadzone},
    {"p13_422_130x17_odd_height", 5, 2, 16, JxsQuantizer::deadzone},
    {"p14_422_256x64_bpp1", 5, 2, 16, JxsQuantizer::deadzone},
    {"p15_422_256x64_bpp8", 5, 2, 16, JxsQuantizer::deadzone},
    {"p16_422_640x360_default", 5, 2, 16, JxsQuantizer::deadzone},
    {"p17_444_640x360_h5v2", 5, 2, 16, JxsQuantizer::deadzone},
};

// Vectors only mark 4:4:4; every other vector is treated as 4:2:2.
JxsChroma chromaOf(const JxsVector& vector) { return vector.is444 ? JxsChroma::yuv444 : JxsChroma::yuv422; }

// An unknown name throws, so a misspelt golden case fails the test instead of passing silently.
const JxsVector& vectorNamed(const std::string& name) {
    for (const JxsVector& v : jxsVectors()) {
        if (name == v.name) return v;
    }
    throw std::invalid_argument("no vector " + name);
}

TEST(PictureEncoderTest, ReproducesTheIndependentEncodersCodestreamsByteForByteOnAnyThreadCountAndKernels) {
    for (const GoldenCase& golden : kGoldenCases) {
        const JxsVector& vector = vectorNamed(golden.name);
        const std::vector<std::uint8_t> expected = readJxsVector(vector);
        const TestPicture source =
            loadPicture(vectorPath(golden.name, ".src.yuv"), vector.width, vector.height, chromaOf(vector));
        // Each CPU feature tier is crossed with one and three threads; every combination must give
        // the same bytes as the file.
        for (const CpuFeatureTier& tier : cpuFeatureTiers()) {
            for (unsigned threads : {1u, 3u}) {
                // The scope limits the kernels to this tier only for this iteration.
                const CpuFeatureScope kernels(tier.features);
                JxsEncoderSettings settings;
                settings.width = vector.width;
                settings.height = vector.height;
                settings.chroma = chromaOf(vector);
                settings.horizontalLevels = golden.horizontalLevels;
                settings.verticalLevels = golden.verticalLevels;
                settings.sliceHeightLines = golden.sliceHeight;
                settings.quantizer = golden.quantizer;
                settings.rateAllocation = JxsRateAllocation::fixedSlices;  // the independent encoder's way
                // The budget is the golden file's size, so any byte difference shows up as a
                // mismatch and never as a length change.
                settings.codestreamBytes = expected.size();
                settings.threadCount = threads;
                EXPECT_EQ(encodePicture(settings, source), expected)
                    << golden.name << " on " << threads << " threads, " << tier.name << " kernels";
            }
        }
    }
}

// Our default coding choices (uniform quantiser, significance coding) in each vector's own codestream structure
// (decomposition, slice height) and at its rate, judged by our decoder and by luma PSNR against the vector's
// reconstruction, which the independent encoder made from the same source at the same rate.
TEST(PictureEncoderTest, VectorSourcesAtTheirRatesDecodeExactlySizedAndMatchTheIndependentQuality) {
    // The table is printed for reading; only the assertions below decide the result.
    std::printf("%-28s %8s %10s %10s %8s\n", "vector", "bytes", "ours Y dB", "theirs dB", "delta");
    int better = 0;
    int compared = 0;
    for (const JxsVector& vector : jxsVectors()) {
        const std::string name = vector.name;
        if (name == "p18_422_1920x1080_default") continue;  // its source is not shipped
        const std::vector<std::uint8_t> theirs = readJxsVector(vector);
        const TestPicture source =
            loadPicture(vectorPath(name, ".src.yuv"), vector.width, vector.height, chromaOf(vector));
        JxsEncoderSettings settings;
        settings.width = vector.width;
        settings.height = vector.height;
        settings.chroma = chromaOf(vector);
        // Decomposition and slice height come from their header, so only the coding choices
        // differ. The quantiser and rate allocation keep their defaults.
        const JxsMainHeader structure = parseJxsMainHeader(theirs);
        settings.horizontalLevels = structure.levelsX;
        settings.verticalLevels = structure.levelsY;
        // The header's slice height is converted to lines by multiplying by 2^levelsY; e.g. 4 with
        // two vertical levels gives 16 lines.
        settings.sliceHeightLines = structure.sliceHeight << structure.levelsY;
        settings.codestreamBytes = theirs.size();
        settings.threadCount = 2;
        const std::vector<std::uint8_t> ours = encodePicture(settings, source);
        ASSERT_EQ(ours.size(), theirs.size()) << name;
        // The size the codestream declares must match its real length.
        ASSERT_EQ(probeJxsCodestream(ours).codestreamBytes, ours.size()) << name;
        const TestPicture decoded = decodePicture(ours);
        const TestPicture reference = decodePicture(theirs);  // bit-exact with their own reconstruction
        const double oursDb = planePsnr(source, decoded, 0);
        const double theirsDb = planePsnr(source, reference, 0);
        std::printf("%-28s %8zu %10.3f %10.3f %+8.3f\n", name.c_str(), ours.size(), oursDb, theirsDb,
                    oursDb - theirsDb);
        // Each vector may fall at most 0.2 dB below the independent encoder.
        EXPECT_GE(oursDb, theirsDb - 0.2) << name;
        better += oursDb > theirsDb ? 1 : 0;
        ++compared;
    }
    // 2 * better > compared means strictly more than half the vectors beat the reference; a tie
    // does not count as better.
    EXPECT_GT(2 * better, compared) << "above the independent encoder on most vectors";
}

// Each case pairs a shape and sampling with a byte budget.
struct SizeCase {
    std::uint32_t width;
    std::uint32_t height;
    JxsChroma chroma;
    std::uint64_t bytes;
};

// Heights off the precinct and slice grid, one-sample chroma bands, real formats, and rates from the header
// floor to near lossless: every codestream is exactly its budget, says so, and decodes.
TEST(PictureEncoderTest, EveryShapeAndRateComesOutExactlyItsBudget) {
    // The budgets include 345,600 bytes for 1280x720 and 777,600 bytes for 1920x1080, both 3 bpp
    // (e.g. 1920 * 1080 * 3 / 8). 3840x2160 gets 1 bpp, and 4,000,000 bytes for 1080p is about
    // 15.4 bpp.
    const SizeCase cases[] = {
        {64, 1, JxsChroma::yuv422, 600},
        {64, 3, JxsChroma::yuv422, 700},
        {64, 17, JxsChroma::yuv422, 2'000},
        {66, 18, JxsChroma::yuv422, 1'500},
        {130, 17, JxsChroma::yuv444, 3'000},
        {98, 23, JxsChroma::yuv422, 40'000},
        {256, 64, JxsChroma::yuv422, 10'000},
        {1280, 720, JxsChroma::yuv422, 345'600},
        {1920, 1080, JxsChroma::yuv422, 777'600},
        {1920, 1080, JxsChroma::yuv422, 4'000'000},
        {3840, 2160, JxsChroma::yuv422, 1'036'800},
    };
    for (const SizeCase& c : cases) {
        // The seed follows from the shape, e.g. 64x17 gives 64 * 31 + 17 = 2001, so each case has
        // its own repeatable noise.
        const TestPicture picture = randomPicture(c.width, c.height, c.chroma, c.width * 31 + c.height);
        JxsEncoderSettings settings;
        settings.width = c.width;
        settings.height = c.height;
        settings.chroma = c.chroma;
        // The largest decomposition the shape allows is unpacked into the two level settings.
        std::tie(settings.horizontalLevels, settings.verticalLevels) =
            jxsLargestDecomposition(c.width, c.height, c.chroma);
        settings.codestreamBytes = c.bytes;
        settings.threadCount = 2;
        const std::vector<std::uint8_t> codestream = encodePicture(settings, picture);
        // The size is checked three ways: the vector length, the main header's field and the
        // probe.
        ASSERT_EQ(codestream.size(), c.bytes) << c.width << "x" << c.height;
        const JxsMainHeader header = parseJxsMainHeader(codestream);
        EXPECT_EQ(header.codestreamBytes, c.bytes);
        EXPECT_EQ(probeJxsCodestream(codestream).codestreamBytes, c.bytes);
        const TestPicture decoded = decodePicture(codestream);
        // Only the decoded size is compared. That confirms shape and sampling, but not quality.
        EXPECT_EQ(decoded.bytes.size(), picture.bytes.size());
    }
}

TEST(PictureEncoderTest, ImpossibleRatesAreRefused) {
    JxsEncoderSettings settings;
    // Chroma and the levels keep their defaults for the first four refusals.
    settings.width = 1920;
    settings.height = 1080;
    settings.codestreamBytes = 100;  // below the main header and slice headers
    EXPECT_THROW(JxsPictureEncoder{settings}, std::invalid_argument);
    // 5,920 bytes in total.
    settings.codestreamBytes = 110 + 2 + 6 * 68 + 270 * 20;  // headers fit, precinct headers do not
    EXPECT_THROW(JxsPictureEncoder{settings}, std::invalid_argument);
    settings.width = 16;
    settings.height = 16;
    settings.codestreamBytes = 100'000;  // chroma too narrow for five horizontal levels
    EXPECT_THROW(JxsPictureEncoder{settings}, std::invalid_argument);
    settings.width = 64;
    settings.height = 16;
    // This is 3,000,000 bytes for a 64x16 picture.
    settings.codestreamBytes = 3'000'000;  // more than a precinct can say it holds
    EXPECT_THROW(JxsPictureEncoder{settings}, std::invalid_argument);

    // Headers fit but a noisy picture cannot be coded this small: the picture fails, not the stream.
    settings.width = 1920;
    settings.height = 1080;
    // 30,000 bytes is about 0.12 bits per pixel at 1920x1080. Construction succeeds, and only
    // encode() throws.
    settings.codestreamBytes = 30'000;
    JxsPictureEncoder encoder(settings);
    const TestPicture noise = randomPicture(1920, 1080, JxsChroma::yuv422, 1);
    std::vector<std::uint8_t> out(encoder.codestreamBytes());
    EXPECT_THROW(encoder.encode(noise.input(), out.data()), JxsEncodeFailure);
}

// A smooth picture with some texture at this bit depth, so that more rate buys visibly more quality.
TestPicture texturedPicture(std::uint32_t width, std::uint32_t height, JxsChroma chroma, std::uint8_t bitDepth) {
    // The random samples only feed the noise term below; every sample is then overwritten.
    TestPicture picture = randomPicture(width, height, chroma, width + height + bitDepth, bitDepth);
    // The scale moves the 10-bit design range to the chosen depth: 0.25 at 8 bits, 4 at 12 bits.
    const double scale = static_cast<double>(1u << bitDepth) / 1024.0;
    std::size_t index = 0;
    for (int plane = 0; plane < 3; ++plane) {
        const std::uint32_t planeWidth = plane == 0 ? width : picture.chromaWidth();
        for (std::size_t i = 0; i < picture.planeSamples(plane); ++i, ++index) {
            const double x = static_cast<double>(i % planeWidth);
            const double y = static_cast<double>(i / planeWidth);
            // The low byte of the random sample gives 0 to 15 of noise. It is read before the
            // memcpy below overwrites the same sample.
            const double noise = static_cast<double>(picture.bytes[2 * index] % 16);
            // For a 128x64 luma plane the value stays between about 180 and 942 before scaling.
            const double value = 300 + 3 * x + 2 * y + 120 * std::sin(x * 0.4 + plane) * std::cos(y * 0.3) + noise;
            const auto sample = static_cast<std::uint16_t>(value * scale);
            std::memcpy(picture.bytes.data() + 2 * index, &sample, 2);
        }
    }
    return picture;
}

// PSNR over all samples of all planes.
double picturePsnr(const TestPicture& a, const TestPicture& b) {
    double squared = 0;
    double count = 0;
    for (int plane = 0; plane < 3; ++plane) {
        const double planeCount = static_cast<double>(a.planeSamples(plane));
        // count / 10^(PSNR/10) recovers a plane's squared error divided by peak². Summing these
        // over planes and taking 10·log10(total count / sum) gives PSNR over every sample. A plane
        // at 999 dB adds almost nothing.
        squared += planeCount / std::pow(10.0, planePsnr(a, b, plane) / 10.0);
        count += planeCount;
    }
    return 10.0 * std::log10(count / squared);
}

// Every decomposition the format allows, in every sampling and at several depths, encodes to exactly its budget,
// decodes in our decoder, and looks better the more bytes it gets; the ones it forbids are refused by name.
TEST(PictureEncoderTest, EveryAllowedLayoutSamplingAndDepthFillsItsBudgetAndGainsQualityWithRate) {
    // Each sampling carries the name used in trace messages.
    const std::pair<JxsChroma, const char*> samplings[] = {
        {JxsChroma::yuv422, "4:2:2"}, {JxsChroma::yuv444, "4:4:4"}, {JxsChroma::yuv420, "4:2:0"}};
    for (const auto& [chroma, samplingName] : samplings) {
        for (std::uint8_t bitDepth : {8, 10, 12}) {
            const TestPicture picture = texturedPicture(128, 64, chroma, bitDepth);
            for (std::uint8_t horizontal = 0; horizontal <= 5; ++horizontal) {
                // Vertical levels never exceed the horizontal ones or 2; e.g. horizontal 1 allows
                // vertical 0 or 1. The block at the end checks the layouts outside these bounds.
                for (std::uint8_t vertical = 0; vertical <= std::min<std::uint8_t>(horizontal, 2); ++vertical) {
                    const std::string name = std::string(samplingName) + " " + std::to_string(bitDepth) + "-bit " +
                                             std::to_string(horizontal) + "," + std::to_string(vertical);
                    SCOPED_TRACE(name);
                    JxsEncoderSettings settings;
                    settings.width = picture.width;
                    settings.height = picture.height;
                    settings.chroma = chroma;
                    settings.bitDepth = bitDepth;
                    settings.horizontalLevels = horizontal;
                    settings.verticalLevels = vertical;
                    settings.threadCount = 2;
                    // 4:2:0 without a vertical level must fail at construction with exactly this
                    // message. If construction succeeds, the test fails.
                    if (chroma == JxsChroma::yuv420 && vertical == 0) {
                        settings.codestreamBytes = 4096;
                        try {
                            JxsPictureEncoder encoder(settings);
                            ADD_FAILURE() << "4:2:0 without a vertical level was accepted";
                        } catch (const std::invalid_argument& error) {
                            EXPECT_STREQ(error.what(), "4:2:0 needs at least one vertical decomposition level");
                        }
                        continue;
                    }
                    double previousDb = 0;
                    for (std::uint64_t bpp : {2, 4, 8}) {
                        // For example, 128 * 64 * 2 / 8 gives 2,048, 4,096 and 8,192 bytes.
                        settings.codestreamBytes = picture.width * picture.height * bpp / 8;
                        const std::vector<std::uint8_t> codestream = encodePicture(settings, picture);
                        ASSERT_EQ(codestream.size(), settings.codestreamBytes) << bpp << " bpp";
                        ASSERT_EQ(probeJxsCodestream(codestream).codestreamBytes, codestream.size());
                        const JxsMainHeader header = parseJxsMainHeader(codestream);
                        EXPECT_EQ(header.levelsX, horizontal);
                        EXPECT_EQ(header.levelsY, vertical);
                        EXPECT_EQ(header.components[0].bitDepth, bitDepth);
                        const TestPicture decoded = decodePicture(codestream);
                        // The sampling and the byte count must survive the round trip before PSNR
                        // is meaningful.
                        ASSERT_EQ(decoded.chroma, chroma);
                        ASSERT_EQ(decoded.bytes.size(), picture.bytes.size());
                        const double db = picturePsnr(picture, decoded);
                        // Each doubling of the budget must gain more than 1 dB. previousDb starts
                        // at 0, so 2 bpp only needs more than 1 dB.
                        EXPECT_GT(db, previousDb + 1.0) << bpp << " bpp";
                        previousDb = db;
                    }
                }
            }
        }
    }
    // Fixed slice shares code runs of slices on several threads, each run lifting its rows afresh from above its
    // first precinct; every sampling gives the bytes one thread gives.
    for (const auto& [chroma, samplingName] : samplings) {
        SCOPED_TRACE(samplingName);
        const TestPicture picture = texturedPicture(128, 112, chroma, 10);
        JxsEncoderSettings settings;
        settings.width = picture.width;
        settings.height = picture.height;
        settings.chroma = chroma;
        settings.rateAllocation = JxsRateAllocation::fixedSlices;
        // At 4 bpp this is 7,168 bytes. threadCount is left at its default for the reference
        // encode.
        settings.codestreamBytes = picture.width * picture.height * 4 / 8;
        const std::vector<std::uint8_t> oneThread = encodePicture(settings, picture);
        settings.threadCount = 3;
        // Three threads must reproduce the reference bytes exactly.
        EXPECT_EQ(encodePicture(settings, picture), oneThread);
        // The shared output must also reach a usable quality, not merely match.
        EXPECT_GT(picturePsnr(picture, decodePicture(oneThread)), 30.0);
    }
    JxsEncoderSettings forbidden;
    forbidden.width = 128;
    forbidden.height = 64;
    forbidden.codestreamBytes = 4096;
    forbidden.horizontalLevels = 1;
    forbidden.verticalLevels = 2;
    // One horizontal level with two vertical levels is refused.
    EXPECT_THROW(JxsPictureEncoder{forbidden}, std::invalid_argument);
    forbidden.horizontalLevels = 6;
    // Six horizontal levels are refused.
    EXPECT_THROW(JxsPictureEncoder{forbidden}, std::invalid_argument);
    forbidden.horizontalLevels = 5;
    forbidden.verticalLevels = 3;
    // Three vertical levels are refused.
    EXPECT_THROW(JxsPictureEncoder{forbidden}, std::invalid_argument);
}

// The decomposition chosen for a budget codes even noise, where the default decomposition fails; roomy budgets
// keep the default.
TEST(PictureEncoderTest, TheDeepestDecompositionWithinABudgetCodesAnyPicture) {
    struct BudgetCase {
        std::uint32_t width;
        std::uint32_t height;
        JxsChroma chroma;
        std::uint64_t bytes;
        // Marks whether the largest decomposition already codes the noise at this budget.
        bool defaultFits;
    };
    const BudgetCase cases[] = {
        {66, 20, JxsChroma::yuv422, 495, false},    {256, 32, JxsChroma::yuv444, 690, false},
        {128, 64, JxsChroma::yuv420, 1'220, false}, {1920, 1080, JxsChroma::yuv422, 777'600, true},
        {320, 96, JxsChroma::yuv422, 7'680, true},
    };
    for (const BudgetCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        JxsEncoderSettings settings;
        settings.width = c.width;
        settings.height = c.height;
        settings.chroma = c.chroma;
        settings.codestreamBytes = c.bytes;
        std::tie(settings.horizontalLevels, settings.verticalLevels) =
            jxsLargestDecomposition(c.width, c.height, c.chroma);
        // The budget doubles as the seed, so each case gets different noise.
        const TestPicture noise = randomPicture(c.width, c.height, c.chroma, c.bytes);
        JxsPictureEncoder byDefault(settings);
        std::vector<std::uint8_t> out(byDefault.codestreamBytes());
        // The default encoder is only run where it is expected to fail. Cases that fit skip
        // straight to the chosen decomposition.
        if (!c.defaultFits) {
            EXPECT_THROW(byDefault.encode(noise.input(), out.data()), JxsEncodeFailure);
        }
        const auto chosen = jxsDeepestDecompositionWithinBudget(settings);
        ASSERT_TRUE(chosen.has_value());
        // The chosen pair must equal the default exactly when the default fits, and differ
        // otherwise.
        EXPECT_EQ(*chosen == std::pair(settings.horizontalLevels, settings.verticalLevels), c.defaultFits);
        std::tie(settings.horizontalLevels, settings.verticalLevels) = *chosen;
        // The chosen decomposition must code the same noise the default could not.
        const std::vector<std::uint8_t> codestream = encodePicture(settings, noise);
        EXPECT_EQ(decodePicture(codestream).bytes.size(), noise.bytes.size());
    }
}

// A small picture whose slices differ (text above, flat below) lost most of its quality to fixed slice shares;
// shared over the whole picture it gains that back, and pictures whose slices are alike lose nothing. Large
// pictures keep their fixed shares byte for byte.
TEST(PictureEncoderTest, SmallPicturesShareTheirBudgetOverTheWholePicture) {
    struct ShareCase {
        TestPatternKind kind;
        // Text must gain at least 5 dB from sharing over the whole picture. The other patterns
        // must simply not lose.
        double leastGainDb;
    };
    const ShareCase cases[] = {{TestPatternKind::text, 5.0},
                               {TestPatternKind::zoneplate, 0.0},
                               {TestPatternKind::motion, 0.0},
                               {TestPatternKind::bars, 0.0},
                               {TestPatternKind::noise, 0.0}};
    for (const ShareCase& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        const std::vector<std::uint8_t> bytes = makeTestPattern(c.kind, 320, 96, 0);
        // The pattern bytes are taken at the default depth of 10 bits.
        const TestPicture picture{320, 96, JxsChroma::yuv422, bytes};
        JxsEncoderSettings settings;
        settings.width = 320;
        settings.height = 96;
        // 2 bpp: 7,680 bytes.
        settings.codestreamBytes = 320 * 96 * 2 / 8;
        // This encode uses the default rate allocation. The next one forces fixed slices for
        // comparison.
        const std::vector<std::uint8_t> whole = encodePicture(settings, picture);
        settings.rateAllocation = JxsRateAllocation::fixedSlices;
        const std::vector<std::uint8_t> fixed = encodePicture(settings, picture);
        // Both allocations fill the same budget, so the PSNR comparison is at an equal size.
        ASSERT_EQ(whole.size(), fixed.size());
        ASSERT_EQ(probeJxsCodestream(whole).codestreamBytes, whole.size());
        const double wholeDb = planePsnr(picture, decodePicture(whole), 0);
        const double fixedDb = planePsnr(picture, decodePicture(fixed), 0);
        std::printf("pattern %d at 320x96, 2 bpp: Y %.3f dB with fixed slice shares, %.3f dB shared over the picture\n",
                    static_cast<int>(c.kind), fixedDb, wholeDb);
        EXPECT_GE(wholeDb, fixedDb + c.leastGainDb);
    }
    // At 1920x1080 and 777,600 bytes, the default allocation must produce exactly the fixed-slice
    // bytes.
    const std::vector<std::uint8_t> bytes = makeTestPattern(TestPatternKind::motion, 1920, 1080, 0);
    const TestPicture picture{1920, 1080, JxsChroma::yuv422, bytes};
    JxsEncoderSettings settings;
    settings.width = 1920;
    settings.height = 1080;
    settings.codestreamBytes = 777'600;
    settings.threadCount = 2;
    const std::vector<std::uint8_t> automatic = encodePicture(settings, picture);
    settings.rateAllocation = JxsRateAllocation::fixedSlices;
    EXPECT_EQ(automatic, encodePicture(settings, picture));
}

// A picture the transform and the rate leave untouched comes back exactly.
TEST(PictureEncoderTest, HighRatesAreLosslessOnFlatContentAndDeadzoneStaysAnOption) {
    // The random picture only provides shape and storage; every sample is replaced below.
    TestPicture picture = randomPicture(128, 32, JxsChroma::yuv422, 4);
    for (std::size_t i = 0; i < picture.bytes.size(); i += 2) {
        // On a little-endian layout the samples become 512 + 64 + k for k from 0 to 6, i.e. 576 to
        // 582 in a repeating run.
        picture.bytes[i] = static_cast<std::uint8_t>(64 + (i / 2) % 7);
        picture.bytes[i + 1] = 2;
    }
    for (JxsQuantizer quantizer : {JxsQuantizer::uniform, JxsQuantizer::deadzone}) {
        JxsEncoderSettings settings;
        settings.width = 128;
        settings.height = 32;
        settings.quantizer = quantizer;
        // 20 bpp: 10,240 bytes.
        settings.codestreamBytes = 128 * 32 * 20 / 8;
        const std::vector<std::uint8_t> codestream = encodePicture(settings, picture);
        // The header records uniform as 1 and deadzone as 0.
        EXPECT_EQ(parseJxsMainHeader(codestream).quantizer, quantizer == JxsQuantizer::uniform ? 1 : 0);
        // Byte equality of the decoded planes means the round trip is lossless for both
        // quantisers.
        EXPECT_EQ(decodePicture(codestream).bytes, picture.bytes);
    }
}

}  // namespace
}  // namespace vexlor::xs::test
