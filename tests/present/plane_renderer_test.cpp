/*
 * Checks PlaneRenderer end to end on private Xvfb displays. Pictures are built from per-pixel
 * sample functions, presented, read back from the window through RendererWindowProbe, and compared
 * with hand-worked levels or a double-precision BT.709 reference. Parameterised suites run the
 * colour checks at depths 30 and 24 with each backend forced, and the window lifecycle checks
 * (refusals, black frames, resizing, close, quit, destruction) at depth 30. A comparison suite
 * counts the pixels where OpenGL and CPU differ by one level, and the choice tests cover the
 * automatic backend and its named worker threads. Each fixture must point DISPLAY at its shared
 * server before creating a renderer, so SDL opens the window where the probe reads.
 */
#include "present/plane_renderer.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "present/gl_plane_drawing.h"
#include "renderer_window_probe.h"
#include "support/process.h"
#include "wire/wire_test_frames.h"
#include "xvfb_server.h"

namespace vexlor::xs {
namespace {

// present() is expected to throw these exact texts, compared with what(), so any change of wording
// breaks the refusal and choice tests.
constexpr const char* metadataMessage = "XS renderer requires SDR BT.709 limited-range 10-bit metadata.";
constexpr const char* planesMessage = "XS renderer requires decoded 10-bit planes matching the framed video metadata.";
constexpr const char* dimensionsMessage = "Renderer received a decoded frame with invalid dimensions.";

// Raw 10-bit code values, one per plane, before any range scaling.
struct Sample {
    std::uint16_t y;
    std::uint16_t cb;
    std::uint16_t cr;
};

// Little-endian, two bytes per sample, as the "le" formats store them: 0x03AC becomes the bytes
// 0xAC then 0x03.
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
    // Any format other than yuv422p10le is built as full-width 4:4:4. Odd widths round up, so a
    // 15-pixel row has 8 chroma columns.
    const int chromaWidth = format == "yuv422p10le" ? (width + 1) / 2 : width;
    // Chroma column c samples the function at x = 2c, so pixels 2c and 2c+1 share pixel 2c's
    // chroma; for width 15, column 7 reads x = 14.
    const int chromaStep = format == "yuv422p10le" ? 2 : 1;
    for (int plane = 0; plane < 3; ++plane) {
        const int planeWidth = plane == 0 ? width : chromaWidth;
        picture.planeWidth[plane] = planeWidth;
        picture.planeHeight[plane] = height;
        // The stride is exactly one row of bytes with no padding; the refusal cases that shrink a
        // stride or a plane start from this baseline.
        picture.planeStride[plane] = planeWidth * 2;
        picture.planes[plane].resize(static_cast<std::size_t>(planeWidth) * height * 2);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < planeWidth; ++x) {
                // The function is called once per plane sample, and only that plane's field is
                // kept.
                const Sample sample = sampleAt(plane == 0 ? x : x * chromaStep, y);
                const std::uint16_t value = plane == 0 ? sample.y : plane == 1 ? sample.cb : sample.cr;
                putSample(picture.planes[plane], static_cast<std::size_t>(y) * planeWidth + x, value);
            }
        }
    }
    return picture;
}

DecodedPicture uniformPicture(int width, int height, const std::string& format, Sample sample) {
    // Every pixel and every chroma sample takes the same sample.
    return makePicture(width, height, format, [sample](int, int) { return sample; });
}

VxlfFrameHeader headerFor(const DecodedPicture& picture) {
    // The header's size and chroma flag always match the picture, so each refusal case changes
    // exactly the field it names.
    return test::validFrameHeaderFor(picture.width, picture.height, picture.pixelFormat == "yuv422p10le");
}

// The BT.709 limited-range conversion in double precision, as R'G'B' in 0..1.
std::array<double, 3> referenceRgb(Sample sample) {
    // Limited range puts black at 64 and white at 940, which is 876 steps. Codes outside that
    // range, such as 4 or 1019, clamp to 0 or 1. For example, 502 gives 438 / 876 = 0.5.
    const double y = std::clamp((sample.y - 64.0) / 876.0, 0.0, 1.0);
    // Chroma is centred on 512 with 896 steps to either limit (64 and 960).
    const double cb = (sample.cb - 512.0) / 896.0;
    const double cr = (sample.cr - 512.0) / 896.0;
    // Each channel is clamped after the matrix. For {250, 409, 960}, red is 0.2123 + 1.5748 x 0.5
    // = 0.9997, and green and blue fall just below zero and clamp. level() rounds that red to full
    // scale at both 10 and 8 bits.
    return {std::clamp(y + 1.5748 * cr, 0.0, 1.0), std::clamp(y - 0.1873 * cb - 0.4681 * cr, 0.0, 1.0),
            std::clamp(y + 1.8556 * cb, 0.0, 1.0)};
}

// The renderer window's pixels as the X server shows them.
struct Framebuffer {
    int width = 0;
    int height = 0;
    // Bits per channel: the colour tests expect 10 at depth 30 and 8 at depth 24.
    int bits = 0;
    std::vector<std::array<int, 3>> rgb;

    // Row-major with no bounds check; callers stay inside width and height.
    const std::array<int, 3>& at(int x, int y) const { return rgb[static_cast<std::size_t>(y) * width + x]; }
    // std::lround rounds halves away from zero. At 10 bits, 0.5 x 1023 = 511.5 gives 512; at 8
    // bits, 127.5 gives 128.
    int level(double value) const { return static_cast<int>(std::lround(value * ((1 << bits) - 1))); }
};

// One private X server per depth (and per set of extra Xvfb arguments) for the whole test process.
test::XvfbServer* serverFor(int depth, const std::vector<std::string>& extraArguments = {}) {
    // The servers live until the process ends. The key includes the extra arguments, so a server
    // started without GLX is separate from the plain depth-30 one.
    static std::map<std::pair<int, std::vector<std::string>>, std::unique_ptr<test::XvfbServer>> servers;
    auto& server = servers[{depth, extraArguments}];
    // A start that returns null leaves the entry empty, so the caller gets nullptr and skips, and
    // a later call tries to start it again.
    if (!server) {
        server = test::XvfbServer::start(depth, 1280, 720, extraArguments);
    }
    return server.get();
}

const char* backendName(PlaneRendererBackend backend) {
    switch (backend) {
        case PlaneRendererBackend::automatic: return "Automatic";
        case PlaneRendererBackend::openGl: return "OpenGl";
        case PlaneRendererBackend::cpu: return "Cpu";
    }
    // Reached only for a value outside the three enumerators, since every case returns.
    return "?";
}

// A private display and a window manager's view of it.
class RendererDisplay {
protected:
    // Overwrites DISPLAY for the whole process. The probe connects to the same display, so it sees
    // exactly the windows the next renderer opens.
    bool useDisplay(int depth, const std::vector<std::string>& extraArguments = {}) {
        server_ = serverFor(depth, extraArguments);
        if (server_ == nullptr) {
            return false;
        }
        setenv("DISPLAY", server_->display().c_str(), 1);
        probe_ = std::make_unique<test::RendererWindowProbe>(server_->display());
        return true;
    }

    std::vector<test::RendererWindowProbe::WindowFacts> rendererWindows() { return probe_->rendererWindows(); }

    // The test fails through an exception unless exactly one renderer window exists, so a stray or
    // missing window cannot be read as pixels.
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

struct RendererCase {
    int depth;
    PlaneRendererBackend backend;
};

std::string caseName(const ::testing::TestParamInfo<RendererCase>& info) {
    // Gives names such as "Depth30Cpu", which gtest uses in the test names.
    return "Depth" + std::to_string(info.param.depth) + backendName(info.param.backend);
}

// The renderer's behaviour on one display depth with one backend forced.
class PlaneRendererTest : public ::testing::TestWithParam<RendererCase>, protected RendererDisplay {
protected:
    void SetUp() override {
        // Without a server, every test of the suite is skipped rather than failed.
        if (!useDisplay(depth())) {
            GTEST_SKIP() << "no X server could be started";
        }
    }

    int depth() const { return GetParam().depth; }

    std::unique_ptr<PlaneRenderer> makeRenderer(PlaneRenderer::CloseCallback callback = {}) {
        auto renderer = PlaneRenderer::create("plane renderer test", std::move(callback), GetParam().backend);
        // The renderer must have brought SDL up on its X11 driver, or the window would not be on
        // the server the probe reads.
        EXPECT_STREQ(SDL_GetCurrentVideoDriver(), "x11");
        return renderer;
    }
};

using PlaneRendererColourTest = PlaneRendererTest;

// Every pixel of a uniform picture must equal the hand-worked level exactly, in both chroma
// formats; a single differing pixel fails the case.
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
    // One renderer shows all the cases in turn, so later presents reuse the window the first one
    // opened.
    auto renderer = makeRenderer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DecodedPicture picture = uniformPicture(64, 32, c.format, c.sample);
        renderer->present(picture, headerFor(picture));
        const Framebuffer framebuffer = readWindow();
        // A depth-30 display keeps 10 bits per channel and a depth-24 one keeps 8; the expected
        // levels below depend on which it is.
        ASSERT_EQ(framebuffer.bits, depth() == 30 ? 10 : 8);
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

// Codes 64 to 940 across 877 columns. At depth 30, 1023 levels exceed the 876 steps, so every code
// must land on its own level. At depth 24, every one of the 256 levels must appear.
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
        // Column x holds code 64 + x, so its unit value is x / 876. The one-level tolerance leaves
        // room for each backend's rounding.
        const int expected = framebuffer.level((x) / 876.0);
        ASSERT_NEAR(pixel[0], expected, 1) << "column " << x;
        ASSERT_EQ(pixel[0], pixel[1]);
        ASSERT_EQ(pixel[0], pixel[2]);
        // The ramp may never step down from one column to the next.
        ASSERT_GE(pixel[0], previous);
        previous = pixel[0];
        levels.insert(pixel[0]);
    }
    EXPECT_EQ(levels.size(), depth() == 30 ? 877u : 256u);
}

TEST_P(PlaneRendererColourTest, PlacesEverySampleAtItsPixel) {
    // Rows, columns and chroma pairs all differ, so a flip, a shift or a wrong chroma siting shows.
    for (const char* format : {"yuv422p10le", "yuv444p10le"}) {
        SCOPED_TRACE(format);
        // Luma changes along both axes, and chroma changes only across, with each pair of columns
        // different, so a flipped, shifted or mis-sited chroma sample breaks the comparison.
        const auto sampleAt = [](int x, int y) {
            return Sample{static_cast<std::uint16_t>(100 + 40 * y + 3 * x), static_cast<std::uint16_t>(300 + 29 * x),
                          static_cast<std::uint16_t>(700 - 23 * x)};
        };
        // The odd 15-pixel width leaves the last 4:2:2 chroma column with only one pixel.
        const DecodedPicture picture = makePicture(15, 9, format, sampleAt);
        auto renderer = makeRenderer();
        renderer->present(picture, headerFor(picture));
        const Framebuffer framebuffer = readWindow();
        const bool is422 = std::string(format) == "yuv422p10le";
        for (int y = 0; y < 9; ++y) {
            for (int x = 0; x < 15; ++x) {
                const Sample luma = sampleAt(x, y);
                // In 4:2:2, pixel x takes the chroma of the even column at or below it: x = 7
                // reads x = 6.
                const Sample chroma = sampleAt(is422 ? x / 2 * 2 : x, y);
                const auto rgb = referenceRgb({luma.y, chroma.cb, chroma.cr});
                for (int channel = 0; channel < 3; ++channel) {
                    // The reference is in double precision, so one level either way is allowed.
                    ASSERT_NEAR(framebuffer.at(x, y)[channel], framebuffer.level(rgb[channel]), 1)
                        << "pixel " << x << "," << y << " channel " << channel;
                }
            }
        }
    }
}

// Each colour check runs at both depths with each backend forced, four combinations in all.
INSTANTIATE_TEST_SUITE_P(DepthsAndBackends, PlaneRendererColourTest,
                         ::testing::Values(RendererCase{30, PlaneRendererBackend::openGl},
                                           RendererCase{30, PlaneRendererBackend::cpu},
                                           RendererCase{24, PlaneRendererBackend::openGl},
                                           RendererCase{24, PlaneRendererBackend::cpu}),
                         caseName);

using PlaneRendererWindowTest = PlaneRendererTest;

// Each case spoils a fresh, valid 16x8 4:2:2 picture or its header. present() must throw a
// runtime_error with that case's exact text and leave no window behind.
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
             // The picture is replaced by a 4:4:4 one while the header is set to the case's 4:2:2
             // chroma code.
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
             // Picture and header agree on the zero width, so the expected failure is the
             // dimensions message rather than the planes one.
             p.width = 0;
             h.width = 0;
         },
         dimensionsMessage},
        {"negative height against a huge header",
         [](auto& p, auto& h) {
             // -1 converted to 32 bits unsigned equals 0xFFFFFFFF. Even so, this negative height
             // against the huge header must be refused as mismatched planes.
             p.height = -1;
             h.height = 0xFFFFFFFFu;
         },
         planesMessage},
        {"plane shorter than its rows", [](auto& p, auto&) { p.planes[2].resize(p.planes[2].size() - 2); },
         planesMessage},
        {"chroma plane of the wrong width",
         [](auto& p, auto&) {
             // A 16-sample chroma plane where 4:2:2 of 16 needs 8. Its stride and size agree with
             // that width, so only the width is wrong.
             p.planeWidth[1] = 16;
             p.planeStride[1] = 32;
             p.planes[1].resize(32 * 8);
         },
         planesMessage},
        {"stride shorter than a row", [](auto& p, auto&) { p.planeStride[0] = 30; }, planesMessage},
    };
    // A single renderer meets every case, and each refusal must leave it without a window.
    auto renderer = makeRenderer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DecodedPicture picture = uniformPicture(16, 8, "yuv422p10le", {64, 512, 512});
        VxlfFrameHeader header = headerFor(picture);
        c.spoil(picture, header);
        try {
            renderer->present(picture, header);
            // ADD_FAILURE is non-fatal, so an accepted case is reported and the loop goes on to
            // the remaining ones.
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
        // Checked after every case, so a refusal that opened a window first is caught.
        EXPECT_TRUE(rendererWindows().empty());
    }
}

TEST_P(PlaneRendererWindowTest, PresentBlackOpensTheWindowAtItsSize) {
    {
        // The caption holds escaped non-ASCII bytes, and the window title must read back with the
        // same bytes.
        auto renderer = PlaneRenderer::create("Vexlor Program Review \xC3\xA9\xE2\x9C\x93", {}, GetParam().backend);
        // A zero or negative dimension must open no window.
        renderer->presentBlack(0, 10, "yuv422p10le");
        renderer->presentBlack(10, -1, "yuv422p10le");
        EXPECT_TRUE(rendererWindows().empty());

        // An unknown format still opens a window of the asked size, but must leave no OpenGL
        // context current.
        renderer->presentBlack(40, 20, "unknown");
        auto windows = rendererWindows();
        ASSERT_EQ(windows.size(), 1u);
        EXPECT_EQ(windows[0].width, 40);
        EXPECT_EQ(windows[0].height, 20);
        EXPECT_EQ(windows[0].title, "Vexlor Program Review \xC3\xA9\xE2\x9C\x93") << "the caption is passed unchanged";
        EXPECT_EQ(SDL_GL_GetCurrentContext(), nullptr) << "nothing may be drawn for an unknown format";
    }
    // Destroying the renderer must take its window away.
    EXPECT_TRUE(rendererWindows().empty());

    for (const char* format : {"yuv422p10le", "yuv444p10le"}) {
        SCOPED_TRACE(format);
        auto renderer = makeRenderer();
        // Odd sizes in both chroma formats must come out entirely black.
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
        // A width the display cannot hold must fail with the window message and leave nothing
        // open.
        renderer->presentBlack(16385, 2, "yuv444p10le");
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Unable to create XS renderer window.");
    }
    EXPECT_TRUE(rendererWindows().empty());
}

TEST_P(PlaneRendererWindowTest, PictureOfAnotherSizeKeepsTheWindowAndFillsIt) {
    auto renderer = makeRenderer();
    // The first picture sets the window to 64x32.
    const DecodedPicture first = uniformPicture(64, 32, "yuv422p10le", {940, 512, 512});
    renderer->present(first, headerFor(first));

    // Half the size, left half white and right half black, in the other chroma format.
    const DecodedPicture second = makePicture(32, 16, "yuv444p10le", [](int x, int) {
        return Sample{static_cast<std::uint16_t>(x < 16 ? 940 : 64), 512, 512};
    });
    // The 32x16 picture is stretched onto the 64x32 window, so its 16 white columns fill the
    // window's left 32.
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
    // Full BT.709 red at the far corner shows that the 64x32 picture fills the whole window. The
    // white level stands for the top of the channel range.
    EXPECT_EQ(readWindow().at(63, 31), (std::array<int, 3>{white, 0, 0}));
}

TEST_P(PlaneRendererWindowTest, ClosingTheWindowRunsTheCallbackOnceAndStopsPresenting) {
    int calls = 0;
    auto renderer = makeRenderer([&calls] { ++calls; });
    const DecodedPicture picture = uniformPicture(32, 16, "yuv422p10le", {940, 512, 512});
    renderer->present(picture, headerFor(picture));
    auto windows = rendererWindows();
    ASSERT_EQ(windows.size(), 1u);

    // The probe sends the window manager's delete request; the renderer only learns of it when it
    // next pumps its messages.
    probe_->sendDeleteWindow(windows[0].window);
    EXPECT_FALSE(renderer->isClosed()) << "only a pump learns of the close";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Pump every 2 ms for up to five seconds, because the X server delivers the request
    // asynchronously.
    while (!renderer->isClosed() && std::chrono::steady_clock::now() < deadline) {
        renderer->pumpMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(renderer->isClosed());
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(rendererWindows().empty());

    // After a close, present() and presentBlack() are expected to return without drawing. They
    // open no window and do not call the callback again.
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
    // The sleep is skipped on the pump that throws, and the loop stops once a failure text is
    // held.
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
    // The window is gone, and the renderer counts as closed, even though the callback threw.
    EXPECT_TRUE(rendererWindows().empty()) << "the window is destroyed even when the callback fails";
    // The callback's failure is kept, so every later pump and every later present throw as well.
    EXPECT_THROW(renderer->pumpMessages(), std::runtime_error);
    const DecodedPicture picture = uniformPicture(32, 16, "yuv422p10le", {940, 512, 512});
    EXPECT_THROW(renderer->present(picture, headerFor(picture)), std::runtime_error);
}

TEST_P(PlaneRendererWindowTest, QuitEventClosesWithoutTheCallback) {
    int calls = 0;
    auto renderer = makeRenderer([&calls] { ++calls; });
    renderer->presentBlack(32, 16, "yuv422p10le");
    SDL_Event quit{};
    // SDL's own quit event, pushed onto SDL's queue rather than sent through the X server, so one
    // pump is enough.
    quit.type = SDL_QUIT;
    // SDL_PushEvent returns 1 when the event was queued.
    ASSERT_EQ(SDL_PushEvent(&quit), 1);
    renderer->pumpMessages();
    EXPECT_TRUE(renderer->isClosed());
    // A quit closes the renderer without running the close callback.
    EXPECT_EQ(calls, 0);
}

TEST_P(PlaneRendererWindowTest, DestructionClosesTheWindowWithoutTheCallback) {
    int calls = 0;
    {
        auto renderer = makeRenderer([&calls] { ++calls; });
        renderer->presentBlack(32, 16, "yuv444p10le");
        ASSERT_EQ(rendererWindows().size(), 1u);
    }
    // Destruction closes the window but is not treated as the user closing it, so the callback
    // stays uncalled.
    EXPECT_TRUE(rendererWindows().empty());
    EXPECT_EQ(calls, 0);
}

// The window behaviour is checked on the depth-30 server only, once with each backend.
INSTANTIATE_TEST_SUITE_P(Backends, PlaneRendererWindowTest,
                         ::testing::Values(RendererCase{30, PlaneRendererBackend::openGl},
                                           RendererCase{30, PlaneRendererBackend::cpu}),
                         caseName);

// The pictures of the backend comparison: ramps, noise, colour bars and the extreme code values.
DecodedPicture lumaRamp() {
    // Every 10-bit luma level, the sub-black and super-white ones included.
    return makePicture(1024, 4, "yuv422p10le", [](int x, int) {
        // Codes 0 to 1023, including the sub-black and super-white ones that must clamp.
        return Sample{static_cast<std::uint16_t>(x), 512, 512};
    });
}

DecodedPicture chromaRamps() {
    // Cb across, Cr down: a grid of colour differences over the whole 10-bit range.
    return makePicture(1024, 64, "yuv444p10le", [](int x, int y) {
        // Luma 502 is mid grey (0.5). Cr runs 7, 23, ... 1015 over the 64 rows.
        return Sample{502, static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y * 16 + 7)};
    });
}

// levels = 1024 gives 10-bit codes; levels = 65536 gives any 16-bit value, far outside the legal
// range. The fixed seed makes the same picture every run, which the expected counts rely on.
DecodedPicture noise(int width, int height, const std::string& format, std::uint32_t levels, unsigned seed) {
    std::mt19937 random(seed);
    // The generator is captured by reference, and makePicture calls the function once per plane
    // sample, so each plane gets its own values.
    return makePicture(width, height, format, [&](int, int) {
        return Sample{static_cast<std::uint16_t>(random() % levels), static_cast<std::uint16_t>(random() % levels),
                      static_cast<std::uint16_t>(random() % levels)};
    });
}

DecodedPicture colourBars() {
    // BT.709 10-bit 100% bars: white, yellow, cyan, green, magenta, red, blue, black.
    static const Sample bars[] = {{940, 512, 512}, {877, 64, 553},  {754, 615, 64},  {691, 167, 105},
                                  {313, 857, 919}, {250, 409, 960}, {127, 960, 471}, {64, 512, 512}};
    // Eight bars, each 64 columns wide: x / 64 picks the bar.
    return makePicture(512, 32, "yuv422p10le", [](int x, int) { return bars[x / 64]; });
}

DecodedPicture extremeCodes(const std::string& format) {
    // Every combination of the extreme code values 4 and 1019 in the three planes, 8 pixels each.
    return makePicture(64, 8, format, [](int x, int) {
        // x / 8 gives combinations 0 to 7, one per eight-column block. Bit 0 sets luma, bit 1 Cb
        // and bit 2 Cr: x = 40 gives 5, which is luma 1019, Cb 4 and Cr 1019.
        const int combination = x / 8;
        const auto level = [&](int bit) { return static_cast<std::uint16_t>((combination >> bit) & 1 ? 1019 : 4); };
        return Sample{level(0), level(1), level(2)};
    });
}

struct Difference {
    int offByOne = 0;  // pixels whose channels differ by at most one level, one at least
    int worse = 0;     // pixels with a channel further apart
};

// Walks a's pixels and indexes b the same way, so callers first check that both have the same
// size.
Difference differenceOf(const Framebuffer& a, const Framebuffer& b) {
    Difference difference;
    for (std::size_t pixel = 0; pixel < a.rgb.size(); ++pixel) {
        // Each pixel is counted once, by its channel furthest apart.
        int largest = 0;
        for (int channel = 0; channel < 3; ++channel) {
            largest = std::max(largest, std::abs(a.rgb[pixel][channel] - b.rgb[pixel][channel]));
        }
        difference.offByOne += largest == 1 ? 1 : 0;
        difference.worse += largest > 1 ? 1 : 0;
    }
    return difference;
}

// Both backends on one display depth: the same pictures must give the same window pixels.
class BackendComparisonTest : public ::testing::TestWithParam<int>, protected RendererDisplay {
protected:
    // The parameter is the display depth, and both backends are compared on it.
    void SetUp() override {
        if (!useDisplay(GetParam())) {
            GTEST_SKIP() << "no X server could be started";
        }
    }

    // The window after presenting each picture in turn, on one renderer of `backend`.
    std::vector<Framebuffer> show(PlaneRendererBackend backend, const std::vector<DecodedPicture>& pictures) {
        // A new renderer per call, so its window takes the first picture's size and later pictures
        // are stretched onto it.
        auto renderer = PlaneRenderer::create("backend comparison", {}, backend);
        std::vector<Framebuffer> shown;
        for (const DecodedPicture& picture : pictures) {
            renderer->present(picture, headerFor(picture));
            shown.push_back(readWindow());
        }
        // A forced backend must be the one that actually drew.
        EXPECT_EQ(renderer->backend(), backend);
        return shown;
    }
};

// Xvfb's OpenGL is llvmpipe, which rounds into the window's levels its own way at depth 30: it writes a
// 10-bit target through 16-bit levels and keeps their top bits, round(c x 65535) >> 6 (a luma ramp of all
// 1024 codes fits that rule with no exception), where the program's target takes round(c x 1023) as a GPU
// does and as the CPU backend does. The colours before that step agree: at depth 24, where both round
// c x 255, every pixel is identical. The counts below are the pixels one level apart at depth 30 and 24.
TEST_P(BackendComparisonTest, BothBackendsShowTheSamePixels) {
    struct Case {
        const char* name;
        DecodedPicture picture;
        std::array<int, 2> offByOne;
    };
    const Case cases[] = {
        {"luma ramp (4096 pixels)", lumaRamp(), {860, 0}},
        {"chroma ramps (65536 pixels)", chromaRamps(), {21258, 0}},
        {"10-bit noise, 4:2:2, odd width (32301 pixels)", noise(333, 97, "yuv422p10le", 1024, 1), {12310, 0}},
        {"10-bit noise, 4:4:4 (57600 pixels)", noise(320, 180, "yuv444p10le", 1024, 2), {21908, 0}},
        {"16-bit noise, 4:4:4 (14400 pixels)", noise(160, 90, "yuv444p10le", 65536, 3), {53, 0}},
        {"colour bars (16384 pixels)", colourBars(), {0, 0}},
        {"extreme codes, 4:2:2 (512 pixels)", extremeCodes("yuv422p10le"), {128, 0}},
        {"extreme codes, 4:4:4 (512 pixels)", extremeCodes("yuv444p10le"), {128, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each backend gets its own renderer and window, built from the same picture object.
        const Framebuffer openGl = show(PlaneRendererBackend::openGl, {c.picture})[0];
        const Framebuffer cpu = show(PlaneRendererBackend::cpu, {c.picture})[0];
        ASSERT_EQ(openGl.width, cpu.width);
        ASSERT_EQ(openGl.height, cpu.height);
        ASSERT_EQ(openGl.bits, cpu.bits);
        const Difference difference = differenceOf(openGl, cpu);
        // No channel may differ by more than one level anywhere.
        EXPECT_EQ(difference.worse, 0);
        // The first count is for depth 30 and the second for depth 24, where every count is zero.
        EXPECT_EQ(difference.offByOne, c.offByOne[GetParam() == 30 ? 0 : 1]);
    }
}

TEST_P(BackendComparisonTest, BothBackendsStretchPicturesOfAnotherSizeAlike) {
    // The window keeps the first picture's size; the later ones are stretched onto it by nearest sample,
    // up in both directions, then down across and up along, at scales that are no simple fractions.
    const std::vector<DecodedPicture> pictures = {uniformPicture(64, 36, "yuv422p10le", {64, 512, 512}),
                                                  noise(97, 61, "yuv444p10le", 1024, 4),
                                                  noise(151, 50, "yuv422p10le", 1024, 5)};
    // Pixels one level apart at depth 30 (of the window's 2304), from the rasteriser's rounding as above.
    const int offByOne[] = {0, 879, 883};
    // Each backend shows all three pictures in one window, so the second and third are stretched
    // to the first one's 64x36.
    const auto openGl = show(PlaneRendererBackend::openGl, pictures);
    const auto cpu = show(PlaneRendererBackend::cpu, pictures);
    // The loop starts at 1: picture 0 is only shown at its own size to set the window and is not
    // compared.
    for (std::size_t index = 1; index < pictures.size(); ++index) {
        SCOPED_TRACE("picture " + std::to_string(index));
        // The window keeps the first picture's width.
        ASSERT_EQ(cpu[index].width, 64);
        const Difference difference = differenceOf(openGl[index], cpu[index]);
        EXPECT_EQ(difference.worse, 0);
        // Off-by-one pixels are allowed only at depth 30, in the counts given above.
        EXPECT_EQ(difference.offByOne, GetParam() == 30 ? offByOne[index] : 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Depths, BackendComparisonTest, ::testing::Values(30, 24),
                         [](const auto& info) { return "Depth" + std::to_string(info.param); });

// Any renderer string naming a software rasteriser counts as software, even when it appears inside
// another driver's name. Hardware strings and the empty string do not.
TEST(PlaneRendererBackendChoice, SoftwareRasterisersAreNamedInTheRendererString) {
    const struct {
        const char* renderer;
        bool software;
    } cases[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
        {"softpipe", true},
        {"Software Rasterizer", true},
        {"swrast", true},
        {"zink (llvmpipe (LLVM 15.0.6, 256 bits))", true},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
        {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", false},
        {"NVIDIA GeForce RTX 3060/PCIe/SSE2", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isSoftwareRasteriser(c.renderer), c.software) << c.renderer;
    }
}

class PlaneRendererChoiceTest : public ::testing::Test, protected RendererDisplay {};

// Count of this process's threads with the name.
int threadsNamed(const std::string& name) {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        std::getline(comm, line);
        count += line == name ? 1 : 0;
    }
    return count;
}

// Before anything is drawn, the backend stays automatic. The first real present then probes
// OpenGL, finds a software rasteriser, and switches to the CPU.
TEST_F(PlaneRendererChoiceTest, LeftToChooseOnXvfbItDrawsOnTheCpu) {
    // Xvfb has no GPU: its OpenGL is always one of Mesa's software rasterisers.
    if (!useDisplay(30)) {
        GTEST_SKIP() << "no X server could be started";
    }
    auto renderer = PlaneRenderer::create("choice", {});
    EXPECT_EQ(renderer->backend(), PlaneRendererBackend::automatic);
    EXPECT_EQ(renderer->backendDescription(), "nothing drawn yet");
    // A black frame in an unknown format draws nothing, so no choice may be made yet.
    renderer->presentBlack(32, 16, "unknown");
    EXPECT_EQ(renderer->backend(), PlaneRendererBackend::automatic) << "nothing drawn, nothing chosen";

    const DecodedPicture picture = uniformPicture(32, 16, "yuv422p10le", {940, 512, 512});
    renderer->present(picture, headerFor(picture));
    EXPECT_EQ(renderer->backend(), PlaneRendererBackend::cpu);
    EXPECT_NE(renderer->backendDescription().find("is a software rasteriser"), std::string::npos)
        << renderer->backendDescription();
    // The context used to probe OpenGL must not stay current once the CPU backend is chosen.
    EXPECT_EQ(SDL_GL_GetCurrentContext(), nullptr) << "the probing context is let go";
    // White on the depth-30 server reads back as 1023 in every channel.
    EXPECT_EQ(readWindow().at(31, 15), (std::array<int, 3>{1023, 1023, 1023}));
    // The drawing's workers (all its threads but the caller) carry their name for people looking at the
    // process from outside.
    int threads = 0;
    // Reads the thread count from a description of the form "cpu (..., N thread". The %*[^,] skips
    // up to the first comma, and the return value 1 shows that the number was read.
    ASSERT_EQ(std::sscanf(renderer->backendDescription().c_str(), "cpu (%*[^,], %d thread", &threads), 1);
    // Each worker names itself once it first runs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The caller is one of the counted threads, so one fewer carries the name. Each worker names
    // itself only once it first runs, so the count is polled for up to five seconds.
    while (threadsNamed("xs-present") < threads - 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(threadsNamed("xs-present"), threads - 1) << renderer->backendDescription();
    renderer.reset();
    // Checked straight after reset, so destroying the renderer must leave no named worker running.
    EXPECT_EQ(threadsNamed("xs-present"), 0);
}

TEST_F(PlaneRendererChoiceTest, DisplayWithoutOpenGlGetsTheCpuBackend) {
    // Xvfb started with its GLX extension disabled. The extra arguments make serverFor start a
    // separate server for it.
    if (!useDisplay(30, {"-extension", "GLX"})) {
        GTEST_SKIP() << "no X server could be started";
    }
    auto renderer = PlaneRenderer::create("no OpenGL", {});
    const DecodedPicture picture = uniformPicture(24, 12, "yuv444p10le", {250, 409, 960});
    renderer->present(picture, headerFor(picture));
    EXPECT_EQ(renderer->backend(), PlaneRendererBackend::cpu);
    EXPECT_NE(renderer->backendDescription().find("no OpenGL window"), std::string::npos)
        << renderer->backendDescription();
    // Full red reads back as 1023, 0, 0 at the top-left corner.
    EXPECT_EQ(readWindow().at(0, 0), (std::array<int, 3>{1023, 0, 0}));
    renderer.reset();

    // Forcing OpenGL where it is absent must fail with the window message rather than fall back to
    // the CPU.
    auto openGl = PlaneRenderer::create("no OpenGL", {}, PlaneRendererBackend::openGl);
    try {
        openGl->present(picture, headerFor(picture));
        ADD_FAILURE() << "drawn without OpenGL";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Unable to create XS renderer window.");
    }
}

#if defined(XS_TOOL_BINARY)
// What people run to see which backend their display gets: the tool's diagnostic line and its figures.
TEST_F(PlaneRendererChoiceTest, ToolSaysWhichBackendDraws) {
    if (!useDisplay(30)) {
        GTEST_SKIP() << "no X server could be started";
    }
    test::ProcessOptions options;
    // The child process gets the same private display through its own environment.
    options.extraEnvironment = {"DISPLAY=" + server_->display()};
    // The tool is left to choose the backend on this server; three frames are shown with --fps 0,
    // and it must exit with status 0.
    const test::ProcessResult chosen = test::runProcess(
        {XS_TOOL_BINARY, "show", "--size", "64x32", "--kind", "bars", "--frames", "3", "--fps", "0"}, options);
    ASSERT_EQ(chosen.exitCode, 0) << chosen.err;
    // The chosen backend and the reason for it go to standard error, and the JSON summary goes to
    // standard output.
    EXPECT_NE(chosen.err.find("orvane-xs-tool show: renderer backend cpu ("), std::string::npos) << chosen.err;
    EXPECT_NE(chosen.err.find("is a software rasteriser\n"), std::string::npos) << chosen.err;
    EXPECT_NE(chosen.out.find("{\"frames\":3,\"windowClosed\":false,\"backend\":\"cpu\","), std::string::npos)
        << chosen.out;

    // With OpenGL forced, standard error names the renderer string instead of a reason.
    const test::ProcessResult openGl = test::runProcess(
        {XS_TOOL_BINARY, "show", "--size", "64x32", "--frames", "2", "--fps", "0", "--backend", "opengl"}, options);
    ASSERT_EQ(openGl.exitCode, 0) << openGl.err;
    EXPECT_NE(openGl.err.find("renderer backend opengl (renderer \""), std::string::npos) << openGl.err;
    EXPECT_NE(openGl.out.find("\"backend\":\"opengl\""), std::string::npos) << openGl.out;
}
#endif

}  // namespace
}  // namespace vexlor::xs
