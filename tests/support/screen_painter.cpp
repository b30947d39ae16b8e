/*
 * Paints numbered test pictures on an X root window. A background thread paints one every interval
 * and records each one as read back from the server. Each picture is computed pixel by pixel into
 * a buffer, put into an off-screen pixmap, and copied to the root window in one request.
 * numberShown reverses the number encoding from a captured 10-bit luma plane. The painter thread
 * and callers share the picture list under one mutex.
 */
#include "support/screen_painter.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

namespace vexlor::xs::test {

namespace {

// The number is drawn as eight bits, so a number above 255 shows only its low eight bits: picture
// 300 shows 44.
constexpr std::uint32_t kCells = 8;

std::int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Levels {
    std::uint32_t red;
    std::uint32_t green;
    std::uint32_t blue;
};

// Picture `number` at (x, y) of a width x height screen, as channel levels up to `top`.
Levels pictureLevels(std::uint32_t number, std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height,
                     std::uint32_t top) {
    const std::uint32_t stripHeight = height / 4;
    if (y < stripHeight) {
        // The number, most significant bit first, in cells with a grey frame.
        const std::uint32_t cellWidth = width / kCells;
        // The last cell takes any pixels left over when the width is not a multiple of eight.
        const std::uint32_t cell = std::min(x / cellWidth, kCells - 1);
        const std::uint32_t across = x - cell * cellWidth;
        // The frame is the outer eighth of the cell on each side and the outer eighth of the strip
        // at top and bottom: with a width of 1920 each cell is 240 pixels and its side frames are
        // 30 pixels wide.
        const bool frame = across < cellWidth / 8 || across >= cellWidth - cellWidth / 8 || y < stripHeight / 8 ||
                           y >= stripHeight - stripHeight / 8;
        const std::uint32_t level = frame ? top / 2 : (((number >> (kCells - 1 - cell)) & 1) != 0 ? top : 0);
        return {level, level, level};
    }
    const std::uint32_t shift = (23 * number) % width;
    // A white bar a sixteenth of the width wide starts at a shift that moves 23 pixels per picture
    // and wraps: on a 1920-wide screen picture 100 has shift 380, so the bar covers x 380 to 499.
    if ((x + width - shift) % width < width / 16) {
        return {top, top, top};
    }
    // Red ramps across the width and green down the area below the strip, each from 0 to top; blue
    // is a 128-step sawtooth moved 37 steps per picture.
    return {x * top / (width - 1), (y - stripHeight) * top / (height - stripHeight - 1),
            ((x + 2 * y + 37 * number) % 128) * top / 127};
}

}  // namespace

struct ScreenPainter::Connection {
    Display* display = nullptr;
    Window root = 0;
    Visual* visual = nullptr;
    int depth = 0;
    Pixmap pixmap = 0;
    GC gc = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    // Frees in the reverse order of creation; after a throwing constructor, it closes whatever was
    // opened.
    ~Connection() {
        if (gc != nullptr) XFreeGC(display, gc);
        if (pixmap != 0) XFreePixmap(display, pixmap);
        if (display != nullptr) XCloseDisplay(display);
    }
};

ScreenPainter::ScreenPainter(const std::string& display, std::chrono::milliseconds interval)
    : connection_(std::make_unique<Connection>()) {
    Connection& c = *connection_;
    c.display = XOpenDisplay(display.c_str());
    if (c.display == nullptr) {
        throw std::runtime_error("cannot open X display " + display);
    }
    const int screen = DefaultScreen(c.display);
    c.root = RootWindow(c.display, screen);
    c.visual = DefaultVisual(c.display, screen);
    c.depth = DefaultDepth(c.display, screen);
    c.width = static_cast<std::uint32_t>(DisplayWidth(c.display, screen));
    c.height = static_cast<std::uint32_t>(DisplayHeight(c.display, screen));
    // Only a TrueColor visual has channels at fixed bit positions, which the shifts in paint rely
    // on.
    if (c.visual->c_class != TrueColor || (c.depth != 24 && c.depth != 30)) {
        throw std::runtime_error("the painter needs a 24- or 30-bit TrueColor screen");
    }
    c.pixmap = XCreatePixmap(c.display, c.root, c.width, c.height, static_cast<unsigned>(c.depth));
    c.gc = XCreateGC(c.display, c.pixmap, 0, nullptr);
    // Painted on the constructor's thread, so picture 0 is on the screen and recorded before the
    // painter thread starts.
    paint(0);
    thread_ = std::thread([this, interval] { run(interval); });
}

ScreenPainter::~ScreenPainter() { stop(); }

void ScreenPainter::stop() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that the painter thread cannot check the flag and then miss the
        // notification.
        stopRequested_ = true;
    }
    stopped_.notify_all();
    // The joinable check lets stop run twice, once explicitly and again from the destructor.
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::vector<PaintedPicture> ScreenPainter::pictures() const {
    std::lock_guard lock(mutex_);
    return pictures_;
}

void ScreenPainter::run(std::chrono::milliseconds interval) {
    for (std::uint32_t number = 1;; ++number) {
        {
            std::unique_lock lock(mutex_);
            // Returns as soon as a stop is requested, even partway through an interval; painting
            // happens outside the lock so readers of the pictures are not held up by it.
            if (stopped_.wait_for(lock, interval, [&] { return stopRequested_; })) {
                return;
            }
        }
        paint(number);
    }
}

void ScreenPainter::paint(std::uint32_t number) {
    Connection& c = *connection_;
    // Each shift is where a channel's mask starts, and the red mask's width gives the bits per
    // channel: a 24-bit visual gives red at 16 with 8 bits and top 255, a 30-bit one 10 bits and
    // top 1023.
    const unsigned redShift = static_cast<unsigned>(std::countr_zero(c.visual->red_mask));
    const unsigned greenShift = static_cast<unsigned>(std::countr_zero(c.visual->green_mask));
    const unsigned blueShift = static_cast<unsigned>(std::countr_zero(c.visual->blue_mask));
    const unsigned bits = static_cast<unsigned>(std::popcount(c.visual->red_mask));
    const std::uint32_t top = (1U << bits) - 1;

    std::vector<std::uint32_t> drawn(std::size_t{c.width} * c.height);
    for (std::uint32_t y = 0; y < c.height; ++y) {
        for (std::uint32_t x = 0; x < c.width; ++x) {
            const Levels levels = pictureLevels(number, x, y, c.width, c.height, top);
            drawn[std::size_t{y} * c.width + x] =
                (levels.red << redShift) | (levels.green << greenShift) | (levels.blue << blueShift);
        }
    }
    // Drawn off screen first: the copy to the root is one request, which the server carries out whole.
    XImage* image = XCreateImage(c.display, c.visual, static_cast<unsigned>(c.depth), ZPixmap, 0,
                                 reinterpret_cast<char*>(drawn.data()), c.width, c.height, 32, 0);
    XPutImage(c.display, c.pixmap, c.gc, image, 0, 0, 0, 0, c.width, c.height);
    image->data = nullptr;  // ours, not Xlib's to free
    XDestroyImage(image);
    // Waits until the pixmap holds the picture, so the timestamp is taken right before the copy
    // request and not before the drawing.
    XSync(c.display, False);
    const std::int64_t copiedAtNs = steadyNs();
    XCopyArea(c.display, c.pixmap, c.root, c.gc, 0, 0, c.width, c.height, 0, 0);
    // The copy is finished before the root window is read back, so the readback shows this
    // picture.
    XSync(c.display, False);

    PaintedPicture picture{number, copiedAtNs, c.width, c.height, 0, redShift, greenShift, blueShift, bits, {}};
    XImage* grabbed = XGetImage(c.display, c.root, 0, 0, c.width, c.height, AllPlanes, ZPixmap);
    // PaintedPicture promises 32-bit pixels, so any other layout is refused.
    if (grabbed == nullptr || grabbed->bits_per_pixel != 32) {
        throw std::runtime_error("cannot read the painted picture back");
    }
    picture.strideBytes = static_cast<std::size_t>(grabbed->bytes_per_line);
    picture.pixels.assign(grabbed->data, grabbed->data + picture.strideBytes * c.height);
    XDestroyImage(grabbed);
    // Appended under the mutex because pictures() may copy the list from another thread at the
    // same time.
    std::lock_guard lock(mutex_);
    pictures_.push_back(std::move(picture));
}

std::optional<std::uint32_t> ScreenPainter::numberShown(const std::uint8_t* luma, std::size_t strideBytes,
                                                        std::uint32_t width, std::uint32_t height) {
    // The middle half of each cell, well inside its frame.
    const std::uint32_t cellWidth = width / kCells;
    // The same geometry as pictureLevels, computed from the captured size.
    const std::uint32_t stripHeight = height / 4;
    std::uint32_t number = 0;
    for (std::uint32_t cell = 0; cell < kCells; ++cell) {
        std::uint64_t sum = 0;
        std::uint64_t count = 0;
        for (std::uint32_t y = stripHeight / 4; y < stripHeight - stripHeight / 4; ++y) {
            for (std::uint32_t x = cell * cellWidth + cellWidth / 4; x < (cell + 1) * cellWidth - cellWidth / 4; ++x) {
                // Two bytes per sample, low byte first.
                const std::uint8_t* sample = luma + y * strideBytes + std::size_t{x} * 2;
                sum += sample[0] | (sample[1] << 8);
                ++count;
            }
        }
        const std::uint64_t mean = count == 0 ? 0 : sum / count;
        // In 10-bit limited range black is near 64 and white near 940; a mean between 300 and 700
        // could be either, such as a blend of two pictures, so no number is claimed.
        if (mean > 300 && mean < 700) {
            return std::nullopt;
        }
        // Bits are shifted in from the left cell first, matching the most significant bit first
        // order of the painting.
        number = (number << 1) | (mean >= 700 ? 1U : 0U);
    }
    return number;
}

}  // namespace vexlor::xs::test
