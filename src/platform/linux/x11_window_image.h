#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

struct SDL_Window;

namespace vexlor::xs {

// How a window's 32-bit pixels hold their channels: each channel is a level of `bits` bits at its shift;
// `fixedBits` are set in every pixel (the alpha of a 32-bit visual, none at depths 24 and 30).
struct WindowPixelLayout {
    unsigned redShift = 16;
    unsigned greenShift = 8;
    unsigned blueShift = 0;
    unsigned bits = 8;
    std::uint32_t fixedBits = 0;
};

// A picture of an SDL window's X11 window in the window's own pixel format, held in memory shared with
// the X server (or, where the server offers no shared memory, sent with the request): the caller fills
// the pixels, then puts them on the window. Used from the window's thread only, like the window.
class X11WindowImage {
public:
    // Null when the window is no X11 window, its visual does not keep each pixel in 32 bits of one
    // TrueColor (or linear DirectColor) layout with at most 16 bits per channel, or the image cannot be made.
    static std::unique_ptr<X11WindowImage> create(SDL_Window* window, std::int32_t width, std::int32_t height);

    ~X11WindowImage();
    X11WindowImage(const X11WindowImage&) = delete;
    X11WindowImage& operator=(const X11WindowImage&) = delete;

    std::int32_t width() const;
    std::int32_t height() const;
    const WindowPixelLayout& layout() const;
    // Row r starts at r x strideBytes(); pixels are 32-bit little-endian.
    std::uint8_t* pixels();
    std::size_t strideBytes() const;
    // True when the image travels through shared memory.
    bool shared() const;

    // Copies the whole image to the window's top-left corner and returns once the server has done so
    // (so the pixels may be written again at once). False when the server reported an error.
    bool put();

private:
    struct Impl;
    explicit X11WindowImage(std::unique_ptr<Impl> impl);

    std::unique_ptr<Impl> impl_;
};

}  // namespace vexlor::xs
