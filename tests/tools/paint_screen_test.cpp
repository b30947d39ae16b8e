// orvane-xs-tool paint-screen, run as the real binary on private X servers of both depths a desktop has.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <array>
#include <bit>

#include "support/process.h"
#include "support/summary_field.h"
#include "xvfb_server.h"

namespace vexlor::xs {
namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 360;
// 80 pixels, so the eight bars span the 640-pixel width exactly.
constexpr int kBarWidth = kWidth / 8;

// The eight bars as 8-bit levels, left to right on frame 0.
constexpr std::array<std::array<int, 3>, 8> kBars{{{191, 191, 191},
                                                   {191, 191, 0},
                                                   {0, 191, 191},
                                                   {0, 191, 0},
                                                   {191, 0, 191},
                                                   {191, 0, 0},
                                                   {0, 0, 191},
                                                   {16, 16, 16}}};

struct Rgb {
    int red, green, blue;
    bool operator==(const Rgb&) const = default;
};

// The screen read back, each channel brought to 8 bits.
class ScreenImage {
public:
    // Opens its own display connection and grabs the root window's full 640x360 area at
    // construction; valid() is false if either step failed.
    explicit ScreenImage(const std::string& displayName) : display_(XOpenDisplay(displayName.c_str())) {
        if (display_ != nullptr) {
            image_ = XGetImage(display_, DefaultRootWindow(display_), 0, 0, kWidth, kHeight, AllPlanes, ZPixmap);
        }
    }
    ~ScreenImage() {
        if (image_ != nullptr) XDestroyImage(image_);
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    ScreenImage(const ScreenImage&) = delete;
    ScreenImage& operator=(const ScreenImage&) = delete;

    bool valid() const { return image_ != nullptr; }
    // Uses the image's own channel masks, so a depth-24 screen and a depth-30 screen compare
    // against the same 8-bit levels.
    Rgb at(int x, int y) const {
        const unsigned long pixel = XGetPixel(image_, x, y);
        return {level(pixel, image_->red_mask), level(pixel, image_->green_mask), level(pixel, image_->blue_mask)};
    }

private:
    // Rescales a channel field to 0..255 with rounding: a 10-bit mask 0x3FF00000 gives shift 20
    // and maximum 1023, and a field of 767 becomes (767*255+511)/1023 = 191.
    static int level(unsigned long pixel, unsigned long mask) {
        const int shift = std::countr_zero(mask);
        const unsigned long maximum = mask >> shift;
        return static_cast<int>((((pixel & mask) >> shift) * 255 + maximum / 2) / maximum);
    }

    Display* display_;
    XImage* image_ = nullptr;
};

// Runs the tool binary against the given server through DISPLAY and returns its exit code and
// output.
test::ProcessResult paint(const test::XvfbServer& server, const std::vector<std::string>& options) {
    std::vector<std::string> command{XS_TOOL_BINARY, "paint-screen"};
    command.insert(command.end(), options.begin(), options.end());
    test::ProcessOptions environment;
    environment.extraEnvironment = {"DISPLAY=" + server.display()};
    return test::runProcess(command, environment);
}

TEST(PaintScreenTool, PaintsFrameNumberedBarsThatMoveEightPixelsAFrame) {
    for (const int depth : {24, 30}) {
        SCOPED_TRACE("depth " + std::to_string(depth));
        const auto server = test::XvfbServer::start(depth, kWidth, kHeight);
        ASSERT_NE(server, nullptr);
        const auto result = paint(*server, {"--frames", "6", "--fps", "60"});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(test::summaryField(result.out, "frames"), "6");

        // Frame 5 is the last: every bar 40 pixels right of where frame 0 has it.
        const ScreenImage screen(server->display());
        ASSERT_TRUE(screen.valid());
        const int y = kHeight - 20;  // below the frame counter
        for (int bar = 0; bar < 8; ++bar) {
            // Frame 5 shifts each bar 5*8 = 40 pixels, wrapping at the width: bar 7 starts at 600,
            // and its last column lands at (600+79)%640 = 39.
            const int left = (bar * kBarWidth + 5 * 8) % kWidth;
            const Rgb expected{kBars[bar][0], kBars[bar][1], kBars[bar][2]};
            EXPECT_EQ(screen.at(left, y), expected) << "bar " << bar;
            // Probing each bar's first and last column catches a shift of even one pixel either
            // way, since the neighbouring column belongs to another bar.
            EXPECT_EQ(screen.at((left + kBarWidth - 1) % kWidth, y), expected) << "bar " << bar;
        }
        // The counter's box is black and its last digit, a 5, lights the top segment but not the upper
        // right one.
        EXPECT_EQ(screen.at(50, 50), (Rgb{0, 0, 0}));
        // 48 + 24 + 5*(60+24) = 492; the probes below sit 30 in and 4 down for the top segment,
        // and 4 from the right edge and 30 down for the upper right one.
        const int lastDigitLeft = 48 + 24 + 5 * (60 + 24);
        EXPECT_EQ(screen.at(lastDigitLeft + 30, 48 + 24 + 4), (Rgb{255, 255, 255}));
        EXPECT_EQ(screen.at(lastDigitLeft + 60 - 4, 48 + 24 + 30), (Rgb{0, 0, 0}));
    }
}

TEST(PaintScreenTool, EndsAfterItsSecondsAndRefusesWhatItCannotDo) {
    const auto server = test::XvfbServer::start(24, kWidth, kHeight);
    ASSERT_NE(server, nullptr);
    const auto timed = paint(*server, {"--seconds", "1", "--fps", "20"});
    ASSERT_EQ(timed.exitCode, 0) << timed.err;
    // One second at 20 fps must give exactly 20 frames, not one more or fewer.
    EXPECT_EQ(test::summaryField(timed.out, "frames"), "20");

    // An impossible frame rate is refused with 64, apart from the runtime failure code 1 checked
    // below.
    EXPECT_EQ(paint(*server, {"--fps", "0"}).exitCode, 64);
    test::ProcessOptions noDisplay;
    // This is a display the tool cannot open, so it must fail with 1 and say why.
    noDisplay.extraEnvironment = {"DISPLAY=:9999"};
    const auto missing = test::runProcess({XS_TOOL_BINARY, "paint-screen", "--frames", "1"}, noDisplay);
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.err.find("cannot open the X display"), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace vexlor::xs
