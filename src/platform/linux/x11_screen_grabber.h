#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vexlor::xs {

// Reads a rectangle of the X screen through shared memory and reports when the screen changed
// (XDamage on the root window). One thread uses it; it owns its own X connection.
class X11ScreenGrabber {
public:
    // Fails with failureMessage when the display, MIT-SHM or XDamage is missing or the image cannot be
    // set up for the rectangle.
    X11ScreenGrabber(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                     const std::string& failureMessage);
    ~X11ScreenGrabber();
    X11ScreenGrabber(const X11ScreenGrabber&) = delete;
    X11ScreenGrabber& operator=(const X11ScreenGrabber&) = delete;

    // For poll(): readable when the server sent events.
    int connectionFd() const;
    // Handles every event that has arrived; true when some of them reported changed screen content.
    bool takeDamage();

    // Reads the rectangle; false when the server refused (the screen changed under it).
    bool grab();
    // The last grabbed image: rows of 32-bit pixels, `strideBytes` apart.
    const std::uint8_t* pixels() const;
    std::size_t strideBytes() const;
    // Channel layout of those pixels (shift and bit count of each of red, green, blue).
    struct ChannelLayout {
        unsigned redShift = 16, greenShift = 8, blueShift = 0;
        unsigned bits = 8;
    };
    const ChannelLayout& layout() const;

    // Shortest time between two reads: one refresh of the output showing the rectangle.
    std::int64_t refreshIntervalNs() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vexlor::xs
