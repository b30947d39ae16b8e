/*
 * Draws the offset plot into a fixed 960x480 RGB canvas and saves it as an 8-bit PNG through
 * libpng. writeOffsetPlot first fixes the axis ranges from the points, rounded out to steps from
 * gridStep, then maps seconds and milliseconds to pixels and paints grid lines with seven-segment
 * labels, the axes, the median line and a 5x5 dot per point before writing. Canvas clips every
 * fill to its bounds, so labels and dots near an edge are cut off.
 */
#include "offset_plot.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "seven_segment.h"

namespace vexlor::xs::tool {
namespace {

// The plot area is what the margins leave: 960 - 90 - 20 = 850 by 480 - 20 - 50 = 410 pixels.
constexpr int kWidth = 960;
constexpr int kHeight = 480;
constexpr int kLeft = 90;  // room for the millisecond labels
constexpr int kRight = 20;
constexpr int kTop = 20;
constexpr int kBottom = 50;  // room for the second labels
// Label digits are 8x14 with 2-pixel bars, placed 11 pixels apart.
constexpr int kDigitWidth = 8;
constexpr int kDigitHeight = 14;
constexpr int kDigitStroke = 2;

using Colour = std::array<std::uint8_t, 3>;
constexpr Colour kWhite{255, 255, 255};
constexpr Colour kGrid{225, 225, 225};
constexpr Colour kAxis{0, 0, 0};
constexpr Colour kLabel{60, 60, 60};
constexpr Colour kDot{20, 80, 200};
constexpr Colour kMedian{210, 30, 30};

class Canvas {
public:
    // Starts all white (255 in every channel), so unpainted areas stay white.
    Canvas() : rgb_(static_cast<std::size_t>(kWidth) * kHeight * 3, 255) {}

    // Clips the rectangle to the canvas; a rectangle wholly outside, or with zero or negative
    // size, draws nothing.
    void fill(int left, int top, int width, int height, const Colour& colour) {
        for (int y = std::max(top, 0); y < std::min(top + height, kHeight); ++y) {
            for (int x = std::max(left, 0); x < std::min(left + width, kWidth); ++x) {
                std::copy(colour.begin(), colour.end(),
                          rgb_.begin() + (static_cast<std::ptrdiff_t>(y) * kWidth + x) * 3);
            }
        }
    }

    // A whole number in seven-segment digits, its right edge at `right` (or centred on it), with a minus.
    void number(long value, int right, int top, bool centred, const Colour& colour) {
        // Example: -12 gives "-12", three characters, width 3 * 11 - 3 = 30; right-aligned at 82
        // it starts at 52, centred on 82 at 67.
        const std::string text = std::to_string(value);
        const int step = kDigitWidth + 3;
        const int textWidth = static_cast<int>(text.size()) * step - 3;
        int left = centred ? right - textWidth / 2 : right - textWidth;
        for (const char character : text) {
            if (character == '-') {
                // The minus is one bar across the digit's vertical middle, 6 pixels down for a
                // 14-pixel digit.
                fill(left, top + (kDigitHeight - kDigitStroke) / 2, kDigitWidth, kDigitStroke, colour);
            } else {
                std::vector<SegmentBar> bars;
                addDigitBars(bars, character - '0', left, top, kDigitWidth, kDigitHeight, kDigitStroke);
                for (const SegmentBar& bar : bars) {
                    fill(bar.left, bar.top, bar.width, bar.height, colour);
                }
            }
            left += step;
        }
    }

    void write(const std::string& path) const {
        // The file closes through the unique_ptr on every path, throws included.
        const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
        if (!file) {
            throw std::runtime_error("cannot write " + path);
        }
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
        if (info == nullptr) {
            png_destroy_write_struct(&png, nullptr);
            throw std::runtime_error("cannot write " + path);
        }
        // libpng reports a failure by jumping back here.
        if (setjmp(png_jmpbuf(png)) != 0) {
            png_destroy_write_struct(&png, &info);
            throw std::runtime_error("cannot write " + path);
        }
        png_init_io(png, file.get());
        // 8 bits per channel, RGB, no interlace; rows go out top to bottom straight from rgb_.
        png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (int y = 0; y < kHeight; ++y) {
            png_write_row(png, rgb_.data() + static_cast<std::ptrdiff_t>(y) * kWidth * 3);
        }
        png_write_end(png, nullptr);
        png_destroy_write_struct(&png, &info);
    }

private:
    std::vector<std::uint8_t> rgb_;
};

// A grid step of 1, 2 or 5 times a power of ten that cuts `span` into about `lines` pieces.
double gridStep(double span, int lines) {
    // Example: span 24 over 8 lines gives rough 3 and power 1; 1 and 2 fall short, so the step is
    // 5.
    const double rough = span / lines;
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    for (const double factor : {1.0, 2.0, 5.0}) {
        if (factor * power >= rough) {
            return factor * power;
        }
    }
    // Reached when rough lies between 5 and 10 times the power, e.g. rough 7 gives 10.
    return 10.0 * power;
}

}  // namespace

// The ranges start at 5 ms and 1 s, so empty or flat data still yields usable axes.
void writeOffsetPlot(const std::string& path, const std::vector<OffsetPoint>& points, double medianMs) {
    double reachMs = 5.0;
    double lastSeconds = 1.0;
    for (const OffsetPoint& point : points) {
        reachMs = std::max(reachMs, std::fabs(point.offsetMs));
        lastSeconds = std::max(lastSeconds, point.seconds);
    }
    // Example: largest |offset| 12 ms gives span 24 and step 5, and ceil(12.6 / 5) * 5 makes the
    // axis -15 to 15. The 5 % margin lifts a point exactly at 15 to an axis of 20, off the frame
    // edge.
    const double stepMs = std::max(1.0, gridStep(2 * reachMs, 8));
    reachMs = std::ceil(reachMs * 1.05 / stepMs) * stepMs;
    // Steps of at least 1 are whole numbers, so every label is an integer; the time axis is
    // rounded up to a whole step.
    const double stepSeconds = std::max(1.0, gridStep(lastSeconds, 10));
    lastSeconds = std::ceil(lastSeconds / stepSeconds) * stepSeconds;

    const int plotWidth = kWidth - kLeft - kRight;
    const int plotHeight = kHeight - kTop - kBottom;
    // Seconds map from kLeft across the 850-pixel width; yOf puts +reach at the top and -reach at
    // the bottom, so positive offsets plot above zero.
    const auto xOf = [&](double seconds) {
        return kLeft + static_cast<int>(std::lround(seconds / lastSeconds * plotWidth));
    };
    const auto yOf = [&](double offsetMs) {
        return kTop + static_cast<int>(std::lround((reachMs - offsetMs) / (2 * reachMs) * plotHeight));
    };

    Canvas canvas;
    // Steps and reach are whole numbers, so the sums are exact and the loop meets 0 exactly,
    // drawing that line in the axis colour; the half-step slack keeps the last line. Labels sit
    // right-aligned 8 pixels left of the plot, centred on their line.
    for (double ms = -reachMs; ms <= reachMs + stepMs / 2; ms += stepMs) {
        canvas.fill(kLeft, yOf(ms), plotWidth, 1, ms == 0 ? kAxis : kGrid);
        canvas.number(std::lround(ms), kLeft - 8, yOf(ms) - kDigitHeight / 2, false, kLabel);
    }
    // Second labels are centred under their grid line, 10 pixels below the plot.
    for (double seconds = 0; seconds <= lastSeconds + stepSeconds / 2; seconds += stepSeconds) {
        canvas.fill(xOf(seconds), kTop, 1, plotHeight, kGrid);
        canvas.number(std::lround(seconds), xOf(seconds), kTop + plotHeight + 10, true, kLabel);
    }
    // The axes are drawn after the grid so they cover its lines.
    canvas.fill(kLeft, kTop, 1, plotHeight, kAxis);
    canvas.fill(kLeft, yOf(0), plotWidth, 1, kAxis);
    // The median line comes before the dots so the dots stay on top, and is skipped when there is
    // nothing to summarise.
    if (!points.empty()) {
        canvas.fill(kLeft, yOf(medianMs), plotWidth, 1, kMedian);
    }
    for (const OffsetPoint& point : points) {
        // Each 5x5 dot is centred on its point.
        canvas.fill(xOf(point.seconds) - 2, yOf(point.offsetMs) - 2, 5, 5, kDot);
    }
    canvas.write(path);
}

}  // namespace vexlor::xs::tool
