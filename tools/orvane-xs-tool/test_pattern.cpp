/*
 * Builds one frame of a synthetic test pattern as planar 4:2:2 10-bit samples, each a two-byte
 * word in the machine's byte order: the full-width luma plane, then Cb and Cr at half width.
 * Planes owns the buffer and the plane arithmetic, the draw functions fill it, and makeTestPattern
 * picks one by kind and hands back the bytes. Noise and motion change with frameIndex; the other
 * patterns do not, and all pseudo-random values come from fixed seeds through splitMix, so every
 * run gives the same frames.
 */
#include "test_pattern.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace vexlor::xs {
namespace {

// One colour as 10-bit Y, Cb and Cr codes.
struct Ycbcr {
    int y;
    int cb;
    int cr;
};

// 75 % bars in BT.709 limited-range 10-bit codes: white, yellow, cyan, green, magenta, red, blue, black.
constexpr std::array<Ycbcr, 8> kBars = {{{721, 512, 512},
                                         {674, 176, 543},
                                         {581, 589, 176},
                                         {534, 253, 207},
                                         {251, 771, 817},
                                         {204, 435, 848},
                                         {111, 848, 481},
                                         {64, 512, 512}}};

// Advances the state and returns a scrambled 64-bit value; the same seed gives the same sequence,
// and the per-line and per-cell seeds use a single call as a hash of their index.
std::uint64_t splitMix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

class Planes {
public:
    // 4 bytes per pixel: two bytes of luma plus two chroma samples of two bytes for every pair of
    // pixels, zero-filled.
    Planes(std::uint32_t width, std::uint32_t height)
        : width_(width),
          height_(height),
          chromaWidth_(width / 2),
          bytes_(static_cast<std::size_t>(width) * height * 4, 0) {}

    void setLuma(std::uint32_t x, std::uint32_t y, int v) { put(static_cast<std::size_t>(y) * width_ + x, v); }
    // Cb starts after all luma samples and Cr after all Cb. Example at 1920x1080: Cb at sample
    // 2073600, Cr at 3110400.
    void setChroma(std::uint32_t cx, std::uint32_t y, int cb, int cr) {
        const std::size_t lumaSamples = static_cast<std::size_t>(width_) * height_;
        const std::size_t chromaSamples = static_cast<std::size_t>(chromaWidth_) * height_;
        put(lumaSamples + static_cast<std::size_t>(y) * chromaWidth_ + cx, cb);
        put(lumaSamples + chromaSamples + static_cast<std::size_t>(y) * chromaWidth_ + cx, cr);
    }
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    std::uint32_t chromaWidth() const { return chromaWidth_; }
    // Moves the buffer out, so it is the last use of the Planes.
    std::vector<std::uint8_t> take() { return std::move(bytes_); }

private:
    // Clamping to 0..1023 lets the patterns' arithmetic overshoot, as noise near the extremes
    // does, without wrapping.
    void put(std::size_t sample, int v) {
        const auto value = static_cast<std::uint16_t>(std::clamp(v, 0, 1023));
        std::memcpy(bytes_.data() + 2 * sample, &value, 2);
    }
    std::uint32_t width_;
    std::uint32_t height_;
    std::uint32_t chromaWidth_;
    std::vector<std::uint8_t> bytes_;
};

// Eight equal-width bars; a larger shift moves them left, wrapping around. Example at width 1920
// with no shift: x 0 to 239 is bar 0, from 240 bar 1. Each chroma pair takes its bar from the even
// column.
void drawBars(Planes& p, std::uint32_t shift) {
    for (std::uint32_t y = 0; y < p.height(); ++y) {
        for (std::uint32_t x = 0; x < p.width(); ++x) {
            const Ycbcr& bar = kBars[((x + shift) % p.width()) * 8 / p.width()];
            p.setLuma(x, y, bar.y);
            if (x % 2 == 0) p.setChroma(x / 2, y, bar.cb, bar.cr);
        }
    }
}

void drawRamp(Planes& p) {
    // Spans of at least 1 keep a one-pixel-wide picture from dividing by zero. Luma runs from 64
    // at the left to 940 at the right; Cb runs from 64 to 960 while Cr mirrors it as 1024 - v.
    const double span = std::max<std::uint32_t>(1, p.width() - 1);
    for (std::uint32_t y = 0; y < p.height(); ++y) {
        for (std::uint32_t x = 0; x < p.width(); ++x) {
            p.setLuma(x, y, 64 + static_cast<int>(std::lround(876.0 * x / span)));
        }
        for (std::uint32_t cx = 0; cx < p.chromaWidth(); ++cx) {
            const int v =
                64 + static_cast<int>(std::lround(896.0 * cx / std::max<std::uint32_t>(1, p.chromaWidth() - 1)));
            p.setChroma(cx, y, v, 1024 - v);
        }
    }
}

// Luma is 502 + 438 cos(k r^2) around the centre, so 64 to 940; the phase slope 2kr reaches pi per
// pixel, one cycle per two pixels, at half the larger dimension from the centre. Chroma stays
// neutral at 512.
void drawZonePlate(Planes& p) {
    const double cx = p.width() / 2.0;
    const double cy = p.height() / 2.0;
    const double k = 3.14159265358979 / std::max(p.width(), p.height());
    for (std::uint32_t y = 0; y < p.height(); ++y) {
        for (std::uint32_t x = 0; x < p.width(); ++x) {
            const double r2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
            p.setLuma(x, y, 502 + static_cast<int>(std::lround(438.0 * std::cos(k * r2))));
        }
        for (std::uint32_t c = 0; c < p.chromaWidth(); ++c) p.setChroma(c, y, 512, 512);
    }
}

// Screen content: ragged lines of glyph-like 5x7 dot patterns at 2x scale (words, spaces, a blank line between
// paragraphs), white on a dark grid, with a coloured title strip; sharp edges, as text and UI have.
void drawText(Planes& p) {
    // 64 glyphs of seven 5-bit rows from one fixed seed, the same set on every run.
    std::uint64_t seed = 0x7e57;
    std::array<std::array<std::uint8_t, 7>, 64> glyphs{};
    for (auto& glyph : glyphs) {
        for (auto& row : glyph) row = static_cast<std::uint8_t>(splitMix(seed) & 0x1f);
    }
    constexpr std::uint32_t kCellWidth = 12;
    constexpr std::uint32_t kLinePitch = 24;
    constexpr std::uint32_t kMargin = 48;
    for (std::uint32_t y = 0; y < p.height(); ++y) {
        // Each text line is a 24-row band; its hash stops it up to width/3 short of the right
        // margin, e.g. at width 1920 it ends between 1232 and 1872.
        const std::uint32_t line = y / kLinePitch;
        std::uint64_t lineSeed = 0x11e5 + line;
        const std::uint64_t lineHash = splitMix(lineSeed);
        // The first 48 rows stay blank around the title strip, and every seventh line is blank as
        // a paragraph gap.
        const bool blankLine = y < 48 || line % 7 == 6;
        const std::uint32_t lineEnd = p.width() - kMargin - static_cast<std::uint32_t>(lineHash % (p.width() / 3 + 1));
        for (std::uint32_t x = 0; x < p.width(); ++x) {
            // Dark background of 80 with brighter lines every 64 pixels in both directions.
            int luma = (x % 64 == 0 || y % 64 == 0) ? 180 : 80;
            if (!blankLine && x >= kMargin && x < lineEnd) {
                // A 12-pixel cell holds a glyph drawn at twice its size, 10x14, leaving 2 columns
                // between glyphs and 10 rows between lines; bit 4 - gx puts a row's top bit in the
                // leftmost column.
                const std::uint32_t cell = (x - kMargin) / kCellWidth;
                const std::uint32_t gx = ((x - kMargin) % kCellWidth) / 2;
                const std::uint32_t gy = (y % kLinePitch) / 2;
                // The seed depends only on cell and line, so each position shows the same glyph
                // every frame; about one cell in six is a space.
                std::uint64_t cellSeed = cell * 0x9e3779b1u + line * 0x85ebca6bu;
                const std::uint64_t pick = splitMix(cellSeed);
                const bool space = pick % 6 == 0;
                if (!space && gx < 5 && gy < 7 && (glyphs[pick % 64][gy] >> (4 - gx) & 1u) != 0) luma = 940;
            }
            p.setLuma(x, y, luma);
        }
        for (std::uint32_t c = 0; c < p.chromaWidth(); ++c) {
            // The top 40 rows get a fixed colour for the title strip; the rest are neutral grey
            // chroma.
            if (y < 40) {
                p.setChroma(c, y, 700, 300);
            } else {
                p.setChroma(c, y, 512, 512);
            }
        }
    }
}

// A smooth diagonal gradient under uniform noise of +/-12 luma and +/-8 chroma codes, like a camera's.
void drawNoise(Planes& p, std::uint64_t frameIndex) {
    // The seed includes the frame index, so the noise changes per frame yet repeats exactly. Luma
    // rises from 200 along the diagonal with noise of -12..12 (modulo 25); one draw per chroma
    // pair gives Cb and Cr separate -8..8 noise from different bits.
    std::uint64_t seed = 0x5eed0000 + frameIndex;
    const double span = std::max<double>(1.0, p.width() + p.height());
    for (std::uint32_t y = 0; y < p.height(); ++y) {
        for (std::uint32_t x = 0; x < p.width(); ++x) {
            const int base = 200 + static_cast<int>(600.0 * (x + y) / span);
            p.setLuma(x, y, base + static_cast<int>(splitMix(seed) % 25) - 12);
        }
        for (std::uint32_t c = 0; c < p.chromaWidth(); ++c) {
            // Cb rises from 400 toward 600 across the width while Cr falls from 600 by the same
            // amount.
            const int cb = 400 + static_cast<int>(200.0 * c / std::max<std::uint32_t>(1, p.chromaWidth()));
            const std::uint64_t r = splitMix(seed);
            p.setChroma(c, y, cb + static_cast<int>(r % 17) - 8,
                        600 - (cb - 400) + static_cast<int>((r >> 8) % 17) - 8);
        }
    }
}

void drawMotion(Planes& p, std::uint64_t frameIndex) {
    // The bars scroll 4 pixels per frame, wrapping at the width.
    drawBars(p, static_cast<std::uint32_t>(frameIndex * 4 % std::max<std::uint32_t>(1, p.width())));
    // The box is a quarter of the smaller dimension, at least 2 and rounded down to even, and
    // starts on an even column so its chroma pairs line up. Example at 1920x1080: box 270, travel
    // 1650 by 810; frame 100 puts it at (800, 300), and it jumps back once it reaches the travel
    // limit.
    const std::uint32_t box = std::max<std::uint32_t>(2, std::min(p.width(), p.height()) / 4) & ~1u;
    const std::uint32_t travelX = p.width() > box ? p.width() - box : 1;
    const std::uint32_t travelY = p.height() > box ? p.height() - box : 1;
    const auto x0 = static_cast<std::uint32_t>(frameIndex * 8 % travelX) & ~1u;
    const auto y0 = static_cast<std::uint32_t>(frameIndex * 3 % travelY);
    for (std::uint32_t y = y0; y < std::min(p.height(), y0 + box); ++y) {
        for (std::uint32_t x = x0; x < std::min(p.width(), x0 + box); ++x) {
            // Luma is a sawtooth along the diagonal, 4 codes lower per pixel from 940 down to 688,
            // repeating every 64 pixels.
            p.setLuma(x, y, 940 - static_cast<int>((x - x0 + y - y0) % 64) * 4);
            if (x % 2 == 0) p.setChroma(x / 2, y, 300, 700);
        }
    }
}

}  // namespace

// Exact, case-sensitive names; anything else gives nullopt.
std::optional<TestPatternKind> parseTestPatternKind(std::string_view name) {
    if (name == "bars") return TestPatternKind::bars;
    if (name == "ramp") return TestPatternKind::ramp;
    if (name == "zoneplate") return TestPatternKind::zoneplate;
    if (name == "text") return TestPatternKind::text;
    if (name == "noise") return TestPatternKind::noise;
    if (name == "motion") return TestPatternKind::motion;
    return std::nullopt;
}

// Returns 4 * width * height bytes; bars, ramp, zoneplate and text ignore frameIndex.
std::vector<std::uint8_t> makeTestPattern(TestPatternKind kind, std::uint32_t width, std::uint32_t height,
                                          std::uint64_t frameIndex) {
    Planes planes(width, height);
    switch (kind) {
        case TestPatternKind::bars: drawBars(planes, 0); break;
        case TestPatternKind::ramp: drawRamp(planes); break;
        case TestPatternKind::zoneplate: drawZonePlate(planes); break;
        case TestPatternKind::text: drawText(planes); break;
        case TestPatternKind::noise: drawNoise(planes, frameIndex); break;
        case TestPatternKind::motion: drawMotion(planes, frameIndex); break;
    }
    return planes.take();
}

}  // namespace vexlor::xs
