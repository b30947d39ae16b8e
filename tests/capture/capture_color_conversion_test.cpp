/*
 * Checks the conversion of linear-light RGBA float frames, and of packed 32-bit desktop pixels
 * decoded through a level table, into 10-bit limited-range Y, Cb and Cr planes of little-endian
 * 16-bit samples. Luma has one sample per output pixel and is followed by Cb and Cr at half width,
 * so each output pixel takes 4 bytes. The tests pin exact values for uniform, coloured and
 * downscaled frames, the refusal of frames or shapes the converter cannot represent, and
 * byte-for-byte agreement between the AVX2 texel and row kernels and their scalar versions.
 * uniformImage builds inputs and sampleAt reads outputs, matching that layout.
 */
#include "capture/capture_color_conversion.h"

#include <gtest/gtest.h>

#include <array>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>

#include "support/failure.h"

namespace vexlor::xs {
namespace {

using test::failureOf;

// Every invalid-colour case in this file expects this one message, whether the bad value sits in a
// float texel or comes out of a packed pixel's level table.
constexpr const char* refusal = "GPU capture refuses nonopaque, nonfinite or out-of-range SDR color.";
constexpr const char* shapeMessage = "GPU color conversion requires a bounded exact FP16 surface.";

// Alpha is set to exactly 1 because the converter refuses any other alpha (0.999 fails below),
// while red, green and blue all take `level`.
std::vector<float> uniformImage(std::uint32_t width, std::uint32_t height, float level) {
    // Widening to size_t before multiplying keeps large frames from overflowing 32-bit arithmetic.
    std::vector<float> rgba(std::size_t{width} * height * 4, level);
    for (std::size_t texel = 0; texel < std::size_t{width} * height; ++texel) {
        rgba[texel * 4 + 3] = 1.0F;
    }
    return rgba;
}

// Sample `index` spans bytes 2*index and 2*index+1, low byte first. Indices below width*height are
// luma, and the rest are Cb followed by Cr.
std::uint32_t sampleAt(std::span<const std::uint8_t> planes, std::size_t index) {
    return planes[index * 2] | static_cast<std::uint32_t>(planes[index * 2 + 1]) << 8;
}

// Y of a grey of this linear level, computed apart from the converter (in double precision; the levels
// used here are far from a rounding boundary).
std::uint32_t greyLuma(double linear) {
    // This is the BT.709 transfer curve, linear below 0.018 and a 0.45 power above it.
    const double encoded = linear < 0.018 ? 4.5 * linear : 1.099 * std::pow(linear, 0.45) - 0.099;
    // Limited range puts black at 64 and white at 940 (64 + 876). For linear 0.5: 0.5^0.45 =
    // 0.7320, encoded 1.099 x 0.7320 - 0.099 = 0.7055, and 64 + 876 x 0.7055 = 682.0, which rounds
    // to 682.
    return static_cast<std::uint32_t>(std::floor(64.0 + 876.0 * encoded + 0.5));
}

TEST(CaptureGpuColor, WhiteAndBlackAtFullHd) {
    CaptureGpuColor converter(1920, 1080, 1920, 1080);
    // White encodes to 1 and gives 940. Black gives 64.
    for (const auto& [level, luma] : {std::pair{1.0F, 940u}, std::pair{0.0F, 64u}}) {
        const auto planes = converter.convertFrame(uniformImage(1920, 1080, level));
        // The frame holds 1920 x 1080 luma samples plus the same number of chroma samples shared
        // by Cb and Cr, 2 bytes each.
        ASSERT_EQ(planes.size(), 1920u * 1080 * 4);
        const std::size_t samples = planes.size() / 2;
        std::size_t wrong = 0;
        for (std::size_t index = 0; index < samples; ++index) {
            // A grey has no colour, so every chroma sample must be exactly 512, the neutral
            // midpoint.
            wrong += sampleAt(planes, index) != (index < 1920u * 1080 ? luma : 512u);
        }
        EXPECT_EQ(wrong, 0u) << "level " << level;
    }
}

TEST(CaptureGpuColor, ChromaIsThePairsMeanAndColoursKeepTheirTableValues) {
    // Pure red beside pure blue: Cb and Cr of the pair are the means of the two pixels'.
    std::vector<float> rgba = uniformImage(2, 1, 0.0F);
    // Index 0 is texel 0's red and index 6 is texel 1's blue. Everything else stays black with
    // alpha 1.
    rgba[0] = 1.0F;  // red
    rgba[6] = 1.0F;  // blue
    CaptureGpuColor converter(2, 1, 2, 1);
    const auto planes = converter.convertFrame(rgba);
    // Encoded red is 1, so Y = 64 + 876 x 0.2126 = 250.2, which truncates to 250. Blue below gives
    // 127.2, which becomes 127.
    EXPECT_EQ(sampleAt(planes, 0), 250u);  // 64 + 876 x 0.2126
    EXPECT_EQ(sampleAt(planes, 1), 127u);  // 64 + 876 x 0.0722
    // Cb: (-0.2126 / 1.8556 + 0.9278 / 1.8556) x 448 + 512 = 684.67; Cr: (0.7874 - 0.0722) / 1.5748 x 448 + 512 =
    // 715.46.
    EXPECT_EQ(sampleAt(planes, 2), 685u);
    // With a 2 x 1 output there are two luma samples, so sample 2 is the single Cb and sample 3
    // the single Cr.
    EXPECT_EQ(sampleAt(planes, 3), 715u);
}

TEST(CaptureGpuColor, DownscalingAveragesLinearLightByExactAreas) {
    // 2:1 - each output pixel is the mean of a 2 x 2 block in linear light: half black, half white is
    // the grey of linear 0.5, not the mean of the encoded values (which would give Y 502).
    std::vector<float> blocks = uniformImage(4, 2, 0.0F);
    for (std::uint32_t x = 0; x < 4; ++x) {
        // Texel (x, row 1) starts at float (1 x 4 + x) x 4, because rows are 4 texels wide and
        // each texel holds 4 floats.
        float* texel = blocks.data() + (std::size_t{1} * 4 + x) * 4;  // the second row white
        texel[0] = texel[1] = texel[2] = 1.0F;
    }
    CaptureGpuColor half(4, 2, 2, 1);
    const auto averaged = half.convertFrame(blocks);
    EXPECT_EQ(sampleAt(averaged, 0), greyLuma(0.5));
    EXPECT_EQ(sampleAt(averaged, 0), 682u);
    // Index 2 is the first chroma sample after the 2 luma samples, and it stays neutral because
    // the average is grey.
    EXPECT_EQ(sampleAt(averaged, 2), 512u);

    // 4:3 - columns alternate black and white; the output columns take weights (3/4, 1/4),
    // (1/2, 1/2), (1/4, 3/4) and again, so they show linear 1/4, 1/2, 3/4, 1/4, 1/2, 3/4.
    std::vector<float> stripes = uniformImage(8, 4, 0.0F);
    for (std::uint32_t y = 0; y < 4; ++y) {
        for (std::uint32_t x = 1; x < 8; x += 2) {
            float* texel = stripes.data() + (std::size_t{y} * 8 + x) * 4;
            texel[0] = texel[1] = texel[2] = 1.0F;
        }
    }
    // Eight columns become six, so each output column covers 4/3 of a source column. Four rows
    // become three, but every row is identical, so vertical weighting leaves the values unchanged.
    CaptureGpuColor threeQuarters(8, 4, 6, 3);
    const auto weighted = threeQuarters.convertFrame(stripes);
    const double expected[6] = {0.25, 0.5, 0.75, 0.25, 0.5, 0.75};
    for (std::uint32_t row = 0; row < 3; ++row) {
        for (std::uint32_t column = 0; column < 6; ++column) {
            // Every output row is expected to match because the stripes are vertical.
            EXPECT_EQ(sampleAt(weighted, row * 6 + column), greyLuma(expected[column])) << row << "," << column;
        }
    }
}

TEST(CaptureGpuColor, RefusesAFrameWithAnyTexelItCannotShow) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    const struct {
        const char* label;
        std::size_t texel;  // in a 16 x 8 source converted to 8 x 4
        int component;
        float value;
    } cases[] = {
        {"alpha 0.999", 5, 3, 0.999F},     {"red 1.0001", 5, 0, 1.0001F},
        {"negative blue", 5, 2, -0.0001F}, {"NaN in the last texel", 16 * 8 - 1, 1, nan},
        {"infinity", 40, 0, infinity},
    };
    // One converter serves all cases. The no-throw check after the loop shows that a refused frame
    // leaves it able to convert the next one.
    CaptureGpuColor converter(16, 8, 8, 4);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<float> rgba = uniformImage(16, 8, 0.5F);
        // Exactly one component of an otherwise valid grey frame is damaged, so the refusal can
        // only come from that texel.
        rgba[c.texel * 4 + c.component] = c.value;
        EXPECT_EQ(failureOf([&] { converter.convertFrame(rgba); }), refusal);
    }
    EXPECT_NO_THROW(converter.convertFrame(uniformImage(16, 8, 0.5F)));  // refusals leave it usable
    // An empty span gets its own message rather than the invalid-colour refusal.
    EXPECT_EQ(failureOf([&] { converter.convertFrame(std::span<const float>{}); }),
              "GPU color conversion has no captured surface.");
    // A 16 x 7 frame does not match the 16 x 8 source shape fixed at construction.
    EXPECT_EQ(failureOf([&] { converter.convertFrame(uniformImage(16, 7, 0.5F)); }),
              "GPU color source differs from selected FP16 shape.");
}

// A screen image in 32-bit pixels converts exactly as its decoded float copy does.
TEST(CaptureGpuColor, PackedPixelsConvertAsTheirDecodedImage) {
    constexpr std::uint32_t width = 64;
    constexpr std::uint32_t height = 36;
    std::vector<float> table(256);
    for (std::size_t level = 0; level < table.size(); ++level) {
        const double value = static_cast<double>(level) / 255.0;
        // The table decodes each 8-bit level with the sRGB curve, linear below 0.04045 and a 2.4
        // power above it. It serves both the float copy and the packed image, so the two inputs
        // carry identical linear values.
        table[level] = static_cast<float>(value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4));
    }
    std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4);
    std::vector<float> decoded(std::size_t{width} * height * 4);
    std::uint32_t seed = 12345;
    for (std::size_t texel = 0; texel < std::size_t{width} * height; ++texel) {
        std::uint32_t pixel = 0;
        for (int channel = 0; channel < 3; ++channel) {
            // A linear congruential generator with a fixed seed keeps the pixels reproducible.
            // Only every seventh texel takes a random level, and the others hold 200, which gives
            // long runs broken by changes.
            seed = seed * 1'103'515'245u + 12'345u;
            const std::uint32_t level = (texel % 7 == 0) ? (seed >> 16) & 0xFF : 200;  // runs and changes
            // Red lands in bits 16 to 23, green in 8 to 15 and blue in 0 to 7, matching the shifts
            // passed in the PackedImage below.
            pixel |= level << (16 - 8 * channel);
            decoded[texel * 4 + channel] = table[level];
        }
        decoded[texel * 4 + 3] = 1.0F;
        // Copying the uint32 in native byte order keeps the shift positions valid when the image
        // reads pixels back as 32-bit words.
        std::memcpy(pixels.data() + texel * 4, &pixel, 4);
    }
    // The row stride is width x 4 bytes because the pixels are tightly packed 32-bit words.
    const CaptureGpuColor::PackedImage image{pixels.data(), width * 4, 16, 8, 0, 8, table};
    // The test runs at full size and at a 2:1 reduction, so packed input is compared both with and
    // without area averaging.
    for (const auto& [outputWidth, outputHeight] : {std::pair{width, height}, std::pair{width / 2, height / 2}}) {
        CaptureGpuColor converter(width, height, outputWidth, outputHeight);
        EXPECT_EQ(converter.convertFrame(image), converter.convertFrame(decoded)) << outputWidth;
    }
    std::vector<float> broken = table;
    // Any pixel using level 17 now decodes above white. The expected refusal relies on the seeded
    // sequence producing level 17 in at least one channel.
    broken[17] = 1.5F;
    CaptureGpuColor converter(width, height, width, height);
    EXPECT_EQ(failureOf([&] {
                  converter.convertFrame(CaptureGpuColor::PackedImage{pixels.data(), width * 4, 16, 8, 0, 8, broken});
              }),
              refusal);
}

// The vector row check against its scalar twin: single bad values at every position of a row (so every
// lane and the tail see one), on rows of every length up to a few vectors.
TEST(CaptureGpuColor, TexelCheckMatchesItsScalarTwin) {
    // Without the vector feature set both lookups would return the scalar kernels, so there would
    // be nothing to compare.
    if (!cpuFeatures().has(kCaptureColorVectorFeatures)) {
        GTEST_SKIP() << "this CPU lacks AVX2: the conversion runs its scalar texel check only";
    }
    const CaptureColorKernels& scalar = captureColorKernels(CpuFeatureMask{});
    const CaptureColorKernels& vector = captureColorKernels(cpuFeatures());
    // Distinct function pointers show that the two lookups really selected different
    // implementations.
    ASSERT_NE(scalar.validTexels, vector.validTexels);
    // The value 0.5 is valid in a colour channel but invalid as alpha, so it tests that position
    // matters and not just the value.
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), -0.0001F,
                         1.0001F, 0.5F};
    std::mt19937 random(21);
    std::uniform_real_distribution<float> level(0.0F, 1.0F);
    // Counts from 0 to 40 include an empty row, rows shorter than one vector, and several full
    // vectors with every possible tail length.
    for (std::size_t count = 0; count <= 40; ++count) {
        std::vector<float> rgba(count * 4);
        for (std::size_t texel = 0; texel < count; ++texel) {
            for (int channel = 0; channel < 3; ++channel) rgba[texel * 4 + channel] = level(random);
            rgba[texel * 4 + 3] = 1.0F;
        }
        // The undamaged row must pass, so every verdict that differs afterwards comes from the
        // single damaged value.
        ASSERT_TRUE(vector.validTexels(rgba.data(), count)) << count;
        for (std::size_t position = 0; position < rgba.size(); ++position) {
            for (const float value : bad) {
                std::vector<float> damaged = rgba;
                damaged[position] = value;
                // The test compares the vector kernel's verdict with the scalar one instead of an
                // expected value, because 0.5 is harmless in three of the four slots.
                ASSERT_EQ(vector.validTexels(damaged.data(), count), scalar.validTexels(damaged.data(), count))
                    << count << " texels, value " << value << " at " << position;
            }
        }
    }
}

// The vector row conversion against its scalar twin: random levels (every level of the table reachable)
// at both desktop depths, rows of every even length up to a few vectors, and a table whose top level
// lies beyond white, which both must refuse.
TEST(CaptureGpuColor, PackedRowConversionMatchesItsScalarTwin) {
    if (!cpuFeatures().has(kCaptureColorVectorFeatures)) {
        GTEST_SKIP() << "this CPU lacks AVX2: the conversion runs its scalar row kernel only";
    }
    const CaptureColorKernels& scalar = captureColorKernels(CpuFeatureMask{});
    const CaptureColorKernels& vector = captureColorKernels(cpuFeatures());
    std::mt19937 random(7);
    // These are 8- and 10-bit-per-channel desktop pixels, which use 256 and 1024 table levels.
    for (const unsigned bits : {8u, 10u}) {
        const std::uint32_t levels = 1u << bits;
        std::vector<float> encoded(levels);
        for (std::uint32_t level = 0; level < levels; ++level) {
            // Level L maps to L/(levels-1), so the top level is exactly 1.0 and every entry is
            // legal.
            encoded[level] = static_cast<float>(level) / static_cast<float>(levels - 1);
        }
        std::vector<float> beyondWhite = encoded;
        beyondWhite.back() = 1.2F;
        // Widths are even because each Cb and Cr sample covers a pair of pixels.
        for (std::uint32_t width = 2; width <= 42; width += 2) {
            std::vector<std::uint8_t> pixels(std::size_t{width} * 4);
            for (std::uint32_t x = 0; x < width; ++x) {
                // The last pixel is white, the level a table beyond white makes illegal.
                const bool white = x == width - 1;
                const std::uint32_t red = white ? levels - 1 : random() % levels;
                const std::uint32_t green = white ? levels - 1 : random() % levels;
                const std::uint32_t blue = white ? levels - 1 : random() % levels;
                // Red sits above green and blue at shifts 2 x bits and bits. With 10 bits the
                // shifts are 20 and 10, which fill 30 bits of the word.
                const std::uint32_t pixel = red << (2 * bits) | green << bits | blue;
                std::memcpy(pixels.data() + std::size_t{x} * 4, &pixel, 4);
            }
            for (const std::vector<float>* table : {&encoded, &beyondWhite}) {
                std::array<std::vector<std::uint8_t>, 2> outputs;
                std::array<bool, 2> legal{};
                for (int form = 0; form < 2; ++form) {
                    outputs[form].assign(std::size_t{width} * 4, 0);
                    // Output layout: luma fills width x 2 bytes, Cb starts right after it and Cr
                    // starts width bytes later, because each chroma plane holds width/2 samples.
                    const PackedColorRow row{pixels.data(),
                                             width,
                                             2 * bits,
                                             bits,
                                             0,
                                             levels - 1,
                                             table->data(),
                                             outputs[form].data(),
                                             outputs[form].data() + std::size_t{width} * 2,
                                             outputs[form].data() + std::size_t{width} * 3};
                    legal[form] = (form == 0 ? scalar : vector).convertPackedRow(row);
                }
                ASSERT_EQ(legal[0], legal[1]) << bits << " bits, width " << width;
                // The identity table must convert. The beyond-white table must be refused, because
                // the last pixel is always white and maps to 1.2.
                EXPECT_EQ(legal[0], table == &encoded);
                if (legal[0]) {
                    // Outputs are compared only for accepted rows. No contents are required of a
                    // row that was refused.
                    ASSERT_EQ(outputs[0], outputs[1]) << bits << " bits, width " << width;
                }
            }
        }
    }
}

// Accepted here are the ratios 1:1, 4:3, 2:1 and 4:1. Refused are 5:1, upscaling, an aspect
// change, an odd width, a zero height, and a width or height beyond the bound.
TEST(CaptureGpuColor, TakesOnlyBoundedExactShapes) {
    const struct {
        std::uint32_t sourceWidth, sourceHeight, width, height;
        bool accepted;
    } cases[] = {
        {3840, 2160, 1920, 1080, true},  {2560, 1440, 1920, 1080, true}, {32, 16, 8, 4, true},
        {1921, 1080, 1921, 1080, false}, {40, 20, 8, 4, false},          {8, 4, 16, 8, false},
        {1920, 1080, 1280, 800, false},  {8194, 2, 8194, 2, false},      {2, 0, 2, 0, false},
        {4096, 4322, 4096, 4322, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.sourceWidth) + "x" + std::to_string(c.sourceHeight) + " to " +
                     std::to_string(c.width) + "x" + std::to_string(c.height));
        const std::string outcome =
            failureOf([&] { CaptureGpuColor converter(c.sourceWidth, c.sourceHeight, c.width, c.height); });
        EXPECT_EQ(outcome, c.accepted ? "no failure" : shapeMessage);
    }
}

}  // namespace
}  // namespace vexlor::xs
