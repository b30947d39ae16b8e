#include "present/plane_renderer.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "renderer_window_probe.h"
#include "wire/wire_test_frames.h"
#include "xvfb_server.h"

namespace vexlor::xs {
namespace {

constexpr const char* metadataMessage = "XS renderer requires SDR BT.709 limited-range 10-bit metadata.";
constexpr const char* planesMessage = "XS renderer requires decoded 10-bit planes matching the framed video metadata.";
constexpr const char* dimensionsMessage = "Renderer received a decoded frame with invalid dimensions.";

struct Sample {
    std::uint16_t y;
    std::uint16_t cb;
    std::uint16_t cr;
};

void putSample(LargeBuffer<std::uint8_t>& plane, std::size_t index, std::uint16_t value) {
    plane[index * 2] = static_cast<std::uint8_t>(value & 0xFF);
    plane[index * 2 + 1] = static_cast<std::uint8_t>(value >> 8);
}

// A tightly packed picture; in 4:2:2 chroma column c takes the chroma of pixel 2c.
DecodedPicture makePicture(int width, int height, const std::string& format,
                           const std::function<Sample(int, int)>& sampleAt) {
    DecodedPicture picture;
    picture.width = width;
    picture.height = height;
    picture.pixelFormat = format;
    picture.planeCount = 3;
    const int chromaWidth = format == "yuv422p10le" ? (width + 1) / 2 : width;
    const int chromaStep = format == "yuv422p10le" ? 2 : 1;
    for (int plane = 0; plane < 3; ++plane) {
        const int planeWidth = plane == 0 ? width : chromaWidth;
        picture.planeWidth[plane] = planeWidth;
        picture.planeHeight[plane] = height;
        picture.planeStride[plane] = planeWidth * 2;
        picture.planes[plane].resize(static_cast<std::size_t>(planeWidth) * height * 2);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < planeWidth; ++x) {
                const Sample sample = sampleAt(plane == 0 ? x : x * chromaStep, y);
                const std::uint16_t value = plane == 0 ? sample.y : plane == 1 ? sample.cb : sample.cr;
                putSample(picture.planes[plane], static_cast<std::size_t>(y) * planeWidth + x, value);
            }
        }
    }
    return picture;
}

DecodedPicture uniformPicture(int width, int height, const std::string& format, Sample sample) {
    return makePicture(width, height, format, [sample](int, int) { return sample; });
}

VxlfFrameHeader headerFor(const DecodedPicture& picture) {
    return test::validFrameHeaderFor(picture.width, picture.height, picture.pixelFormat == "yuv422p10le");
}

// The BT.709 limited-range conversion in double precision, as R'G'B' in 0..1.
std::array<double, 3> referenceRgb(Sample sample) {
    const double y = std::clamp((sample.y - 64.0) / 876.0, 0.0, 1.0);
    const double cb = (sample.cb - 512.0) / 896.0;
    const double cr = (sample.cr - 512.0) / 896.0;
    return {std::clamp(y + 1.5748 * cr, 0.0, 1.0), std::clamp(y - 0.1873 * cb - 0.4681 * cr, 0.0, 1.0),
            std::clamp(y + 1.8556 * cb, 0.0, 1.0)};
}

// The renderer window's pixels as the X server shows them.
struct Framebuffer {
    int width = 0;
    int height = 0;
    int bits = 0;
    std::vector<std::array<int, 3>> rgb;

    const std::array<int, 3>& at(int x, int y) const { return rgb[static_cast<std::size_t>(y) * width + x]; }
    int level(double value) const { return static_cast<int>(std::lround(value * ((1 << bits) - 1))); }
};

// One private X server per depth for the whole test process.
test::XvfbServer* serverFor(int depth) {
    static std::map<int, std::unique_ptr<test::XvfbServer>> servers;
    auto& server = servers[depth];
    if (!server) {
        server = test::XvfbServer::start(depth);
    }
    return server.get();
}

class PlaneRendererTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        server_ = serverFor(GetParam());
        if (server_ == nullptr) {
            GTEST_SKIP() << "no X server could be started";
        }
        setenv("DISPLAY", server_->display().c_str(), 1);
        probe_ = std::make_unique<test::RendererWindowProbe>(server_->display());
    }

    std::unique_ptr<PlaneRenderer> makeRenderer(PlaneRenderer::CloseCallback callback = {}) {
        auto renderer = PlaneRenderer::create("plane renderer test", std::move(callback));
        EXPECT_STREQ(SDL_GetCurrentVideoDriver(), "x11");
        return renderer;
    }

    std::vector<test::RendererWindowProbe::WindowFacts> rendererWindows() { return probe_->rendererWindows(); }

    Framebuffer readWindow() {
        const auto windows = rendererWindows();
        if (windows.size() != 1) {
            throw std::runtime_error(std::to_string(windows.size()) + " renderer windows where one was expected");
        }
        auto pixels = probe_->readPixels(windows[0].window);
        return {pixels.width, pixels.height, pixels.bits, std::move(pixels.rgb)};
    }

    test::XvfbServer* server_ = nullptr;
    std::unique_ptr<test::RendererWindowProbe> probe_;
};

using PlaneRendererColourTest = PlaneRendererTest;

TEST_P(PlaneRendererColourTest, ShowsLimitedRangeLevelsExactly) {
    struct Case {
        const char* name;
        const char* format;
        Sample sample;
        std::array<double, 3> rgb;
    };
    const Case cases[] = {
        {"white", "yuv422p10le", {940, 512, 512}, {1, 1, 1}},
        {"black", "yuv422p10le", {64, 512, 512}, {0, 0, 0}},
        {"super-white clamps", "yuv422p10le", {1019, 512, 512}, {1, 1, 1}},
        {"sub-black clamps", "yuv444p10le", {4, 512, 512}, {0, 0, 0}},
        {"BT.709 red", "yuv422p10le", {250, 409, 960}, {1, 0, 0}},
        {"BT.709 red in 4:4:4", "yuv444p10le", {250, 409, 960}, {1, 0, 0}},
        {"BT.709 blue", "yuv444p10le", {127, 960, 471}, {0, 0, 1}},
    };
    auto renderer = makeRenderer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DecodedPicture picture = uniformPicture(64, 32, c.format, c.sample);
        renderer->present(picture, headerFor(picture));
        const Framebuffer framebuffer = readWindow();
        ASSERT_EQ(framebuffer.bits, GetParam() == 30 ? 10 : 8);
        const std::array<int, 3> expected = {framebuffer.level(c.rgb[0]), framebuffer.level(c.rgb[1]),
                                             framebuffer.level(c.rgb[2])};
        int wrong = 0;
        for (const auto& pixel : framebuffer.rgb) {
            wrong += pixel != expected ? 1 : 0;
        }
        EXPECT_EQ(wrong, 0) << "first pixel " << framebuffer.rgb[0][0] << "," << framebuffer.rgb[0][1] << ","
                            << framebuffer.rgb[0][2];
    }
}

TEST_P(PlaneRendererColourTest, LumaRampKeepsEveryStepTheFramebufferCanHold) {
    // One column per 10-bit level from black to white.
    const DecodedPicture picture = makePicture(877, 8, "yuv422p10le", [](int x, int) {
        return Sample{static_cast<std::uint16_t>(64 + x), 512, 512};
    });
    auto renderer = makeRenderer();
    renderer->present(picture, headerFor(picture));
    const Framebuffer framebuffer = readWindow();

    std::set<int> levels;
    int previous = -1;
    for (int x = 0; x < 877; ++x) {
        const auto& pixel = framebuffer.at(x, 4);
        const int expected = framebuffer.level((x) / 876.0);
        ASSERT_NEAR(pixel[0], expected, 1) << "column " << x;
        ASSERT_EQ(pixel[0], pixel[1]);
        ASSERT_EQ(pixel[0], pixel[2]);
        ASSERT_GE(pixel[0], previous);
        previous = pixel[0];
        levels.insert(pixel[0]);
    }
    EXPECT_EQ(levels.size(), GetParam() == 30 ? 877u : 256u);
}

TEST_P(PlaneRendererColourTest, PlacesEverySampleAtItsPixel) {
    // Rows, columns and chroma pairs all differ, so a flip, a shift or a wrong chroma siting shows.
    for (const char* format : {"yuv422p10le", "yuv444p10le"}) {
        SCOPED_TRACE(format);
        const auto sampleAt = [](int x, int y) {
            return Sample{static_cast<std::uint16_t>(100 + 40 * y + 3 * x), static_cast<std::uint16_t>(300 + 29 * x),
                          static_cast<std::uint16_t>(700 - 23 * x)};
        };
        const DecodedPicture picture = makePicture(15, 9, format, sampleAt);
        auto renderer = makeRenderer();
        renderer->present(picture, headerFor(picture));
        const Framebuffer framebuffer = readWindow();
        const bool is422 = std::string(format) == "yuv422p10le";
        for (int y = 0; y < 9; ++y) {
            for (int x = 0; x < 15; ++x) {
                const Sample luma = sampleAt(x, y);
                const Sample chroma = sampleAt(is422 ? x / 2 * 2 : x, y);
                const auto rgb = referenceRgb({luma.y, chroma.cb, chroma.cr});
                for (int channel = 0; channel < 3; ++channel) {
                    ASSERT_NEAR(framebuffer.at(x, y)[channel], framebuffer.level(rgb[channel]), 1)
                        << "pixel " << x << "," << y << " channel " << channel;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Depths, PlaneRendererColourTest, ::testing::Values(30, 24),
                         [](const auto& info) { return "Depth" + std::to_string(info.param); });

using PlaneRendererWindowTest = PlaneRendererTest;

TEST_P(PlaneRendererWindowTest, RefusesUnshowablePicturesBeforeOpeningAWindow) {
    struct Case {
        const char* name;
        std::function<void(DecodedPicture&, VxlfFrameHeader&)> spoil;
        const char* message;
    };
    const Case cases[] = {
        {"full range", [](auto&, auto& h) { h.colorRangeCode = 2; }, metadataMessage},
        {"12-bit", [](auto&, auto& h) { h.bitDepth = 12; }, metadataMessage},
        {"other primaries", [](auto&, auto& h) { h.colorPrimariesCode = 9; }, metadataMessage},
        {"other transfer", [](auto&, auto& h) { h.transferCode = 16; }, metadataMessage},
        {"other matrix", [](auto&, auto& h) { h.matrixCode = 9; }, metadataMessage},
        {"4:4:4 picture under a 4:2:2 header",
         [](auto& p, auto& h) {
             p = uniformPicture(16, 8, "yuv444p10le", {64, 512, 512});
             h.chromaCode = 1;
         },
         planesMessage},
        {"format code of the other format", [](auto&, auto& h) { h.pixelFormatCode = 2; }, planesMessage},
        {"12-bit format code", [](auto&, auto& h) { h.pixelFormatCode = 3; }, planesMessage},
        {"width differs", [](auto&, auto& h) { h.width = 17; }, planesMessage},
        {"height differs", [](auto&, auto& h) { h.height = 7; }, planesMessage},
        {"no planes", [](auto& p, auto&) { p.planeCount = 0; }, planesMessage},
        {"unsupported format",
         [](auto& p, auto& h) {
             p.pixelFormat = "yuv444p12le";
             h.pixelFormatCode = 3;
             h.chromaCode = 2;
         },
         planesMessage},
        {"zero size",
         [](auto& p, auto& h) {
             p.width = 0;
             h.width = 0;
         },
         dimensionsMessage},
        {"negative height against a huge header",
         [](auto& p, auto& h) {
             p.height = -1;
             h.height = 0xFFFFFFFFu;
         },
         planesMessage},
        {"plane shorter than its rows", [](auto& p, auto&) { p.planes[2].resize(p.planes[2].size() - 2); },
         planesMessage},
        {"chroma plane of the wrong width",
         [](auto& p, auto&) {
             p.planeWidth[1] = 16;
             p.planeStride[1] = 32;
             p.planes[1].resize(32 * 8);
         },
         planesMessage},
        {"stride shorter than a row", [](auto& p, auto&) { p.planeStride[0] = 30; }, planesMessage},
    };
    auto renderer = makeRenderer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DecodedPicture picture = uniformPicture(16, 8, "yuv422p10le", {64, 512, 512});
        VxlfFrameHeader header = headerFor(picture);
        c.spoil(picture, header);
        try {
            renderer->present(picture, header);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
        EXPECT_TRUE(rendererWindows().empty());
    }
}

TEST_P(PlaneRendererWindowTest, PresentBlackOpensTheWindowAtItsSize) {
    {
        auto renderer = PlaneRenderer::create("Vexlor Program Review \xC3\xA9\xE2\x9C\x93", {});
        renderer->presentBlack(0, 10, "yuv422p10le");
        renderer->presentBlack(10, -1, "yuv422p10le");
        EXPECT_TRUE(rendererWindows().empty());

        renderer->presentBlack(40, 20, "unknown");
        auto windows = rendererWindows();
        ASSERT_EQ(windows.size(), 1u);
        EXPECT_EQ(windows[0].width, 40);
        EXPECT_EQ(windows[0].height, 20);
        EXPECT_EQ(windows[0].title, "Vexlor Program Review \xC3\xA9\xE2\x9C\x93") << "the caption is passed unchanged";
        EXPECT_EQ(SDL_GL_GetCurrentContext(), nullptr) << "nothing may be drawn for an unknown format";
    }
    EXPECT_TRUE(rendererWindows().empty());

    for (const char* format : {"yuv422p10le", "yuv444p10le"}) {
        SCOPED_TRACE(format);
        auto renderer = makeRenderer();
        renderer->presentBlack(41, 21, format);
        const Framebuffer framebuffer = readWindow();
        for (const auto& pixel : framebuffer.rgb) {
            ASSERT_EQ(pixel, (std::array<int, 3>{0, 0, 0}));
        }
    }
}

TEST_P(PlaneRendererWindowTest, WindowTheDisplayCannotHoldIsAFailure) {
    auto renderer = makeRenderer();
    try {
        renderer->presentBlack(16385, 2, "yuv444p10le");
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Unable to create XS renderer window.");
    }
    EXPECT_TRUE(rendererWindows().empty());
}

TEST_P(PlaneRendererWindowTest, PictureOfAnotherSizeKeepsTheWindowAndFillsIt) {
    auto renderer = makeRenderer();
    const DecodedPicture first = uniformPicture(64, 32, "yuv422p10le", {940, 512, 512});
    renderer->present(first, headerFor(first));

    // Half the size, left half white and right half black, in the other chroma format.
    const DecodedPicture second = makePicture(32, 16, "yuv444p10le", [](int x, int) {
        return Sample{static_cast<std::uint16_t>(x < 16 ? 940 : 64), 512, 512};
    });
    renderer->present(second, headerFor(second));
    auto windows = rendererWindows();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].width, 64);
    EXPECT_EQ(windows[0].height, 32);
    const Framebuffer framebuffer = readWindow();
    const int white = framebuffer.level(1.0);
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 64; ++x) {
            ASSERT_EQ(framebuffer.at(x, y)[0], x < 32 ? white : 0) << "pixel " << x << "," << y;
        }
    }

    // And back to a larger size than the second, to rebuild the textures once more.
    const DecodedPicture third = uniformPicture(64, 32, "yuv422p10le", {250, 409, 960});
    renderer->present(third, headerFor(third));
    EXPECT_EQ(readWindow().at(63, 31), (std::array<int, 3>{white, 0, 0}));
}

TEST_P(PlaneRendererWindowTest, ClosingTheWindowRunsTheCallbackOnceAndStopsPresenting) {
    int calls = 0;
    auto renderer = makeRenderer([&calls] { ++calls; });
    const DecodedPicture picture = uniformPicture(32, 16, "yuv422p10le", {940, 512, 512});
    renderer->present(picture, headerFor(picture));
    auto windows = rendererWindows();
    ASSERT_EQ(windows.size(), 1u);

    probe_->sendDeleteWindow(windows[0].window);
    EXPECT_FALSE(renderer->isClosed()) << "only a pump learns of the close";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!renderer->isClosed() && std::chrono::steady_clock::now() < deadline) {
        renderer->pumpMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(renderer->isClosed());
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(rendererWindows().empty());

    renderer->present(picture, headerFor(picture));
    renderer->presentBlack(32, 16, "yuv422p10le");
    renderer->pumpMessages();
    EXPECT_TRUE(rendererWindows().empty()) << "a closed renderer opens no new window";
    EXPECT_EQ(calls, 1);
}

TEST_P(PlaneRendererWindowTest, CloseCallbackFailureIsRethrownByEveryLaterPump) {
    auto renderer = makeRenderer([] { throw std::runtime_error("callback failed"); });
    renderer->presentBlack(32, 16, "yuv422p10le");
    auto windows = rendererWindows();
    ASSERT_EQ(windows.size(), 1u);
    probe_->sendDeleteWindow(windows[0].window);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string failure;
    while (failure.empty() && std::chrono::steady_clock::now() < deadline) {
        try {
            renderer->pumpMessages();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        } catch (const std::runtime_error& error) {
            failure = error.what();
        }
    }
    EXPECT_EQ(failure, "callback failed");
    EXPECT_TRUE(renderer->isClosed());
    EXPECT_TRUE(rendererWindows().empty()) << "the window is destroyed even when the callback fails";
    EXPECT_THROW(renderer->pumpMessages(), std::runtime_error);
    const DecodedPicture picture = uniformPicture(32, 16, "yuv422p10le", {940, 512, 512});
    EXPECT_THROW(renderer->present(picture, headerFor(picture)), std::runtime_error);
}

TEST_P(PlaneRendererWindowTest, QuitEventClosesWithoutTheCallback) {
    int calls = 0;
    auto renderer = makeRenderer([&calls] { ++calls; });
    renderer->presentBlack(32, 16, "yuv422p10le");
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    ASSERT_EQ(SDL_PushEvent(&quit), 1);
    renderer->pumpMessages();
    EXPECT_TRUE(renderer->isClosed());
    EXPECT_EQ(calls, 0);
}

TEST_P(PlaneRendererWindowTest, DestructionClosesTheWindowWithoutTheCallback) {
    int calls = 0;
    {
        auto renderer = makeRenderer([&calls] { ++calls; });
        renderer->presentBlack(32, 16, "yuv444p10le");
        ASSERT_EQ(rendererWindows().size(), 1u);
    }
    EXPECT_TRUE(rendererWindows().empty());
    EXPECT_EQ(calls, 0);
}

INSTANTIATE_TEST_SUITE_P(Depth30, PlaneRendererWindowTest, ::testing::Values(30),
                         [](const auto& info) { return "Depth" + std::to_string(info.param); });

}  // namespace
}  // namespace vexlor::xs
