// paint-screen: repaints the whole X screen (DISPLAY) at a steady rate, as a busy desktop would, for live
// capture checks. Each frame is eight colour bars that move 8 pixels to the right per frame, with the
// frame number in large seven-segment digits in a black box at the top left. Frame n is the same picture
// on every run. Runs until --frames or --seconds are done, or until SIGTERM or SIGINT; then prints
// {"frames":N,"lateFrames":L} (frames that started more than one interval after their time).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

#include "seven_segment.h"
#include "tool_command.h"

namespace vexlor::xs::tool {
namespace {

// Opens the X display and turns fixed colour levels into pixel values through the default visual's
// channel masks. Each frame is then painted straight onto the root window with core X fill
// requests. The run loop sleeps to absolute deadlines start + n·interval, so a late frame does not
// shift later ones. It counts frames that start more than one interval late and waits for the
// server after each frame. ScreenPainter owns the GC and is destroyed before the display it was
// given, and the signal handler only sets a flag that the loop tests before each frame.
constexpr int kBarStepPixels = 8;
// 75% bars, brightest first, as 8-bit sRGB levels.
constexpr std::array<std::array<int, 3>, 8> kBarColours{{{191, 191, 191},
                                                         {191, 191, 0},
                                                         {0, 191, 191},
                                                         {0, 191, 0},
                                                         {191, 0, 191},
                                                         {191, 0, 0},
                                                         {0, 0, 191},
                                                         {16, 16, 16}}};
// Digit-box geometry in pixels; with six places, the frame number shows modulo 1 000 000.
constexpr int kDigits = 6;
constexpr int kDigitWidth = 60;
constexpr int kDigitHeight = 110;
constexpr int kSegment = 12;  // segment thickness
constexpr int kDigitGap = 24;
constexpr int kBoxMargin = 24;
constexpr int kBoxLeft = 48;
constexpr int kBoxTop = 48;

// Written by the signal handler and read by the paint loop; volatile sig_atomic_t keeps that
// access valid from a handler.
volatile sig_atomic_t stopRequested = 0;
void requestStop(int) { stopRequested = 1; }

// Closes the display when the unique_ptr leaves scope, which happens after the painter declared
// later is destroyed.
struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

// An 8-bit level scaled to the channel of `mask`, whatever its depth.
unsigned long channel(int level, unsigned long mask) {
    // Example with a 5-bit mask 0xF800: shift is 11 and maximum 31, so level 191 gives (191·31 +
    // 127) / 255 = 23, placed as 23 << 11; the +127 rounds to nearest. The constructor rejects
    // zero masks before any call.
    const int shift = std::countr_zero(mask);
    const unsigned long maximum = mask >> shift;
    return ((static_cast<unsigned long>(level) * maximum + 127) / 255) << shift;
}

// Segment coordinates are narrowed to the 16-bit fields of XRectangle.
XRectangle rectangle(const SegmentBar& bar) {
    return {static_cast<short>(bar.left), static_cast<short>(bar.top), static_cast<unsigned short>(bar.width),
            static_cast<unsigned short>(bar.height)};
}

class ScreenPainter {
public:
    // The screen size and root window are read once here, so every frame uses the dimensions from
    // the start.
    explicit ScreenPainter(Display* display)
        : display_(display),
          screen_(DefaultScreen(display)),
          root_(RootWindow(display, screen_)),
          width_(DisplayWidth(display, screen_)),
          height_(DisplayHeight(display, screen_)),
          gc_(XCreateGC(display, root_, 0, nullptr)) {
        const Visual* visual = DefaultVisual(display, screen_);
        // A zero mask means the visual has no direct RGB channel for channel() to place levels
        // into.
        if (visual->red_mask == 0 || visual->green_mask == 0 || visual->blue_mask == 0) {
            throw std::runtime_error("the screen is not TrueColor");
        }
        auto pixel = [&](int red, int green, int blue) {
            return channel(red, visual->red_mask) | channel(green, visual->green_mask) |
                   channel(blue, visual->blue_mask);
        };
        for (std::size_t bar = 0; bar < kBarColours.size(); ++bar) {
            barPixels_[bar] = pixel(kBarColours[bar][0], kBarColours[bar][1], kBarColours[bar][2]);
        }
        black_ = pixel(0, 0, 0);
        white_ = pixel(255, 255, 255);
    }
    ~ScreenPainter() { XFreeGC(display_, gc_); }
    ScreenPainter(const ScreenPainter&) = delete;
    ScreenPainter& operator=(const ScreenPainter&) = delete;

    void paint(std::uint64_t frame) {
        // Rounded up so the eight bars together cover the whole width; at 1920 each bar is 240
        // pixels.
        const int barWidth = (width_ + 7) / 8;
        // The offset advances 8 pixels per frame and wraps at the width, so frame n always draws
        // the same picture.
        const int offset = static_cast<int>(frame * kBarStepPixels % static_cast<std::uint64_t>(width_));
        for (int bar = 0; bar < 8; ++bar) {
            XSetForeground(display_, gc_, barPixels_[static_cast<std::size_t>(bar)]);
            const int left = (bar * barWidth + offset) % width_;
            // A bar that runs past the right edge is cut there and its remainder drawn from x = 0.
            // For example, at width 1920, offset 100 and bar 7, left is 1780 and first is 140, so
            // the other 100 pixels go at the left edge.
            const int first = std::min(barWidth, width_ - left);
            XFillRectangle(display_, root_, gc_, left, 0, static_cast<unsigned>(first), static_cast<unsigned>(height_));
            if (first < barWidth) {
                XFillRectangle(display_, root_, gc_, 0, 0, static_cast<unsigned>(barWidth - first),
                               static_cast<unsigned>(height_));
            }
        }
        XSetForeground(display_, gc_, black_);
        // The box is six digits and five gaps plus margins: 6·84 − 24 + 48 = 528 by 110 + 48 = 158
        // pixels.
        XFillRectangle(display_, root_, gc_, kBoxLeft, kBoxTop,
                       kDigits * (kDigitWidth + kDigitGap) - kDigitGap + 2 * kBoxMargin, kDigitHeight + 2 * kBoxMargin);
        std::vector<SegmentBar> bars;
        std::uint64_t number = frame;
        // Digits are filled from the rightmost place leftwards, one decimal digit per place, so
        // unused leading places show 0.
        for (int place = kDigits - 1; place >= 0; --place) {
            addDigitBars(bars, static_cast<int>(number % 10), kBoxLeft + kBoxMargin + place * (kDigitWidth + kDigitGap),
                         kBoxTop + kBoxMargin, kDigitWidth, kDigitHeight, kSegment);
            number /= 10;
        }
        // All segments go out in one request after the black box, so they are drawn on top of it.
        std::vector<XRectangle> segments;
        for (const SegmentBar& bar : bars) {
            segments.push_back(rectangle(bar));
        }
        XSetForeground(display_, gc_, white_);
        XFillRectangles(display_, root_, gc_, segments.data(), static_cast<int>(segments.size()));
        // The frame is on the screen, and its damage reported, once the server has answered.
        XSync(display_, False);
    }

private:
    Display* display_;
    int screen_;
    Window root_;
    int width_;
    int height_;
    GC gc_;
    std::array<unsigned long, 8> barPixels_{};
    unsigned long black_ = 0;
    unsigned long white_ = 0;
};

// Monotonic time in ns, unaffected by wall-clock changes, used for the pacing deadlines.
std::int64_t monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

int runPaintScreen(const std::vector<std::string>& arguments) {
    const ToolOptions options(arguments, {"--fps", "--frames", "--seconds"});
    const std::int64_t fps = options.integer("--fps", 30, 1, 240);
    const std::int64_t seconds = options.integer("--seconds", 0, 0, 86'400);
    // --seconds becomes a limit of seconds·fps frames unless --frames is given; 0 for both means
    // run until a signal.
    const std::int64_t frameLimit = options.integer("--frames", seconds != 0 ? seconds * fps : 0, 0, 1'000'000'000);

    const std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
    if (!display) {
        throw std::runtime_error("cannot open the X display named by DISPLAY");
    }
    ScreenPainter painter(display.get());

    struct sigaction action {};
    action.sa_handler = requestStop;  // no SA_RESTART: the sleep ends at once
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    // Integer division truncates: at 30 fps the interval is 33 333 333 ns, so 30 frames take
    // slightly under a second.
    const std::int64_t intervalNs = 1'000'000'000 / fps;
    const std::int64_t startNs = monotonicNs();
    std::uint64_t frames = 0;
    std::uint64_t lateFrames = 0;
    while (stopRequested == 0 && (frameLimit == 0 || frames < static_cast<std::uint64_t>(frameLimit))) {
        // Deadlines come from the start time, not from the previous frame, so drift does not
        // accumulate and frames after a slow one are due at once.
        const std::int64_t dueNs = startNs + static_cast<std::int64_t>(frames) * intervalNs;
        const timespec due{static_cast<time_t>(dueNs / 1'000'000'000), static_cast<long>(dueNs % 1'000'000'000)};
        // clock_nanosleep returns the error number directly; after EINTR the loop test sees the
        // stop flag.
        if (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
            continue;
        }
        // A frame counts as late when it begins more than one full interval after its due time.
        lateFrames += monotonicNs() - dueNs > intervalNs ? 1 : 0;
        painter.paint(frames);
        ++frames;
    }
    std::printf("{\"frames\":%llu,\"lateFrames\":%llu}\n", static_cast<unsigned long long>(frames),
                static_cast<unsigned long long>(lateFrames));
    return 0;
}

const ToolCommandRegistration registration(
    {"paint-screen", "[--fps N] [--frames N | --seconds S]   (paints the DISPLAY's whole screen)", runPaintScreen});

}  // namespace
}  // namespace vexlor::xs::tool
