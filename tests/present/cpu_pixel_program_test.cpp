#include "present/cpu_pixel_program.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace vexlor::xs {
namespace {

// Samples of three planes and the pixels every form writes for them, one row.
struct RowFixture {
    std::vector<std::uint8_t> luma;
    std::vector<std::uint8_t> blue;
    std::vector<std::uint8_t> red;

    RowFixture(std::uint32_t width, bool halfChroma)
        : luma(std::size_t{width} * 2), blue(chromaBytes(width, halfChroma)), red(chromaBytes(width, halfChroma)) {}

    static std::size_t chromaBytes(std::uint32_t width, bool halfChroma) {
        return std::size_t{halfChroma ? (width + 1) / 2 : width} * 2;
    }
    static void put(std::vector<std::uint8_t>& plane, std::size_t index, std::uint16_t value) {
        plane[index * 2] = static_cast<std::uint8_t>(value & 0xFF);
        plane[index * 2 + 1] = static_cast<std::uint8_t>(value >> 8);
    }

    std::vector<std::uint8_t> convert(const PlanePixelKernels& kernels, std::uint32_t width, bool halfChroma,
                                      const WindowPixelLayout& layout) const {
        // One guard pixel past the row: no form may write beyond its width.
        std::vector<std::uint8_t> pixels((std::size_t{width} + 1) * 4, 0xA5);
        PlanePixelRow row;
        row.luma = luma.data();
        row.blue = blue.data();
        row.red = red.data();
        row.width = width;
        row.halfChroma = halfChroma;
        row.layout = layout;
        row.pixels = pixels.data();
        kernels.convertRow(row);
        return pixels;
    }
};

struct NamedLayout {
    const char* name;
    WindowPixelLayout layout;
};

// Depth 30, depth 24, and a 32-bit visual whose alpha bits are fixed.
const NamedLayout layouts[] = {
    {"10-bit", {20, 10, 0, 10, 0}},
    {"8-bit", {16, 8, 0, 8, 0}},
    {"8-bit with alpha", {16, 8, 0, 8, 0xFF000000u}},
};

std::vector<const PlanePixelKernels*> vectorForms() {
    std::vector<const PlanePixelKernels*> forms;
    const CpuFeatureMask detected = cpuFeatures();
    if (detected.has(kPlanePixelAvx2Features)) forms.push_back(&planePixelKernels(kPlanePixelAvx2Features));
    if (detected.has(kPlanePixelAvx512Features)) forms.push_back(&planePixelKernels(kPlanePixelAvx512Features));
    return forms;
}

std::uint32_t pixelAt(const std::vector<std::uint8_t>& pixels, std::size_t index) {
    std::uint32_t pixel = 0;
    std::memcpy(&pixel, pixels.data() + index * 4, 4);
    return pixel;
}

TEST(CpuPixelProgram, FormsAreChosenByTheFeaturesTheyNeed) {
    EXPECT_STREQ(planePixelKernels(CpuFeatureMask{}).name, "scalar");
    EXPECT_STREQ(planePixelKernels(kPlanePixelAvx2Features).name, "avx2");
    EXPECT_STREQ(planePixelKernels(kPlanePixelAvx512Features).name, "avx512");
    EXPECT_STREQ(planePixelKernels(CpuFeatureMask{CpuFeature::avx512f}).name, "scalar");
}

// The vector forms against their scalar twin on rows of every length up to a few vectors (so every tail
// is taken), random 10-bit and 16-bit samples, and the levels where clamps and limits sit.
TEST(CpuPixelProgram, VectorFormsMatchTheirScalarTwinOnRandomAndEdgeRows) {
    const auto forms = vectorForms();
    if (forms.empty()) {
        GTEST_SKIP() << "this CPU lacks AVX2: the renderer runs its scalar row kernel only";
    }
    const PlanePixelKernels& scalar = planePixelKernels(CpuFeatureMask{});
    const std::uint16_t edges[] = {0,   1,   4,   63,  64,  65,   511,  512,  513,   939,
                                   940, 941, 959, 960, 961, 1019, 1023, 1024, 32768, 65535};
    std::mt19937 random(17);
    for (const bool halfChroma : {true, false}) {
        for (std::uint32_t width = 1; width <= 100; ++width) {
            for (const char* kind : {"10-bit", "16-bit", "edges"}) {
                RowFixture fixture(width, halfChroma);
                const auto draw = [&]() -> std::uint16_t {
                    if (std::string(kind) == "10-bit") return static_cast<std::uint16_t>(random() % 1024);
                    if (std::string(kind) == "16-bit") return static_cast<std::uint16_t>(random());
                    return edges[random() % std::size(edges)];
                };
                for (std::size_t index = 0; index < fixture.luma.size() / 2; ++index) {
                    RowFixture::put(fixture.luma, index, draw());
                }
                for (std::size_t index = 0; index < fixture.blue.size() / 2; ++index) {
                    RowFixture::put(fixture.blue, index, draw());
                    RowFixture::put(fixture.red, index, draw());
                }
                for (const NamedLayout& layout : layouts) {
                    const auto expected = fixture.convert(scalar, width, halfChroma, layout.layout);
                    for (const PlanePixelKernels* form : forms) {
                        ASSERT_EQ(fixture.convert(*form, width, halfChroma, layout.layout), expected)
                            << form->name << ", " << kind << " samples, width " << width << ", "
                            << (halfChroma ? "4:2:2, " : "4:4:4, ") << layout.name;
                    }
                }
            }
        }
    }
}

// Every 16-bit value of each plane in turn, the others fixed at a few levels: the divisions, clamps and
// roundings agree for all inputs, not only for the sampled ones.
TEST(CpuPixelProgram, VectorFormsMatchTheirScalarTwinForEverySampleValue) {
    const auto forms = vectorForms();
    if (forms.empty()) {
        GTEST_SKIP() << "this CPU lacks AVX2: the renderer runs its scalar row kernel only";
    }
    const PlanePixelKernels& scalar = planePixelKernels(CpuFeatureMask{});
    constexpr std::uint32_t width = 65536;
    for (int swept = 0; swept < 3; ++swept) {
        for (const std::uint16_t other : {std::uint16_t{64}, std::uint16_t{512}, std::uint16_t{700}}) {
            RowFixture fixture(width, false);
            for (std::uint32_t index = 0; index < width; ++index) {
                const auto value = static_cast<std::uint16_t>(index);
                RowFixture::put(fixture.luma, index, swept == 0 ? value : other);
                RowFixture::put(fixture.blue, index, swept == 1 ? value : other);
                RowFixture::put(fixture.red, index, swept == 2 ? value : 1023 - other);
            }
            for (const NamedLayout& layout : layouts) {
                const auto expected = fixture.convert(scalar, width, false, layout.layout);
                for (const PlanePixelKernels* form : forms) {
                    const auto pixels = fixture.convert(*form, width, false, layout.layout);
                    std::size_t wrong = 0;
                    for (std::size_t index = 0; index < width; ++index) {
                        wrong += pixelAt(pixels, index) != pixelAt(expected, index) ? 1 : 0;
                    }
                    EXPECT_EQ(wrong, 0u) << form->name << ", plane " << swept << " swept, others " << other << ", "
                                         << layout.name;
                }
            }
        }
    }
}

// Every pair of 10-bit colour differences at a few luma levels, in 4:4:4 and 4:2:2: the sums whose level
// lies on a rounding tie (mid grey with Cb 1009 and Cr 199 gives a green of exactly 572.5) tell a form that
// fuses a multiply into an add, or rounds another way, from one that follows the program step by step.
TEST(CpuPixelProgram, VectorFormsMatchTheirScalarTwinOnEveryChromaPair) {
    const auto forms = vectorForms();
    if (forms.empty()) {
        GTEST_SKIP() << "this CPU lacks AVX2: the renderer runs its scalar row kernel only";
    }
    const PlanePixelKernels& scalar = planePixelKernels(CpuFeatureMask{});
    constexpr std::uint32_t width = 2048;
    for (const std::uint16_t luma : {std::uint16_t{64}, std::uint16_t{314}, std::uint16_t{502}, std::uint16_t{940}}) {
        for (const bool halfChroma : {false, true}) {
            // 4:4:4 rows take 1024 Cb levels twice over; 4:2:2 rows all 1024 once, one per pixel pair.
            std::vector<RowFixture> rows;
            for (std::uint16_t red = 0; red < 1024; ++red) {
                RowFixture& fixture = rows.emplace_back(width, halfChroma);
                for (std::uint32_t x = 0; x < width; ++x) {
                    RowFixture::put(fixture.luma, x, luma);
                }
                for (std::size_t index = 0; index < fixture.blue.size() / 2; ++index) {
                    RowFixture::put(fixture.blue, index, static_cast<std::uint16_t>(index % 1024));
                    RowFixture::put(fixture.red, index, red);
                }
            }
            for (const NamedLayout& layout : layouts) {
                for (const PlanePixelKernels* form : forms) {
                    std::size_t wrong = 0;
                    for (const RowFixture& fixture : rows) {
                        wrong += fixture.convert(*form, width, halfChroma, layout.layout) !=
                                         fixture.convert(scalar, width, halfChroma, layout.layout)
                                     ? 1
                                     : 0;
                    }
                    EXPECT_EQ(wrong, 0u) << form->name << ", luma " << luma << ", " << layout.name
                                         << (halfChroma ? ", 4:2:2" : ", 4:4:4") << ": rows that differ";
                }
            }
        }
    }
}

// The levels themselves, worked out by hand: white, black, the clamps and BT.709 red, in both depths,
// with each channel at its shift and the fixed bits kept.
TEST(CpuPixelProgram, ScalarFormGivesTheWindowLevels) {
    struct Case {
        std::uint16_t y, cb, cr;
        std::uint32_t tenBit;
        std::uint32_t eightBitWithAlpha;
    };
    const Case cases[] = {
        {940, 512, 512, 0x3FFFFFFFu, 0xFFFFFFFFu},
        {64, 512, 512, 0, 0xFF000000u},
        {1019, 512, 512, 0x3FFFFFFFu, 0xFFFFFFFFu},
        {4, 512, 512, 0, 0xFF000000u},
        {250, 409, 960, 0x3FF00000u, 0xFFFF0000u},
        // Mid grey: (502 - 64) / 876 = 0.5 exactly, x 1023 = 511.5 rounds to even 512, x 255 = 127.5 to 128.
        {502, 512, 512, 512u << 20 | 512u << 10 | 512u, 0xFF808080u},
        // Green lands on 572.5 in float after rounding every step; a fused multiply-add gives 572.50006.
        {502, 1009, 199, 572u << 10 | 1023u, 0xFF008FFFu},
    };
    const PlanePixelKernels& scalar = planePixelKernels(CpuFeatureMask{});
    for (const Case& c : cases) {
        RowFixture fixture(1, false);
        RowFixture::put(fixture.luma, 0, c.y);
        RowFixture::put(fixture.blue, 0, c.cb);
        RowFixture::put(fixture.red, 0, c.cr);
        EXPECT_EQ(pixelAt(fixture.convert(scalar, 1, false, layouts[0].layout), 0), c.tenBit) << c.y;
        const auto withAlpha = fixture.convert(scalar, 1, false, layouts[2].layout);
        EXPECT_EQ(pixelAt(withAlpha, 0), c.eightBitWithAlpha) << c.y;
        EXPECT_EQ(pixelAt(withAlpha, 1), 0xA5A5A5A5u) << "nothing is written past the row";
    }
}

}  // namespace
}  // namespace vexlor::xs
