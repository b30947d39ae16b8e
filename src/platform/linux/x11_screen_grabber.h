#pragma once

#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/screen_source.h"

namespace vexlor::xs {

// Reads a rectangle of the X screen through shared memory and reports when the screen changed
// (XDamage on the root window). It owns its own X connection.
class X11ScreenGrabber final : public ScreenSource {
public:
    // Fails with failureMessage when the display, MIT-SHM or XDamage is missing or the image cannot be
    // set up for the rectangle.
    X11ScreenGrabber(const ScreenRectangle& rectangle, const std::string& failureMessage, const Clock& clock);
    ~X11ScreenGrabber() override;
    X11ScreenGrabber(const X11ScreenGrabber&) = delete;
    X11ScreenGrabber& operator=(const X11ScreenGrabber&) = delete;

    ScreenWake waitForDamage(const WakeEvent& stop, std::int64_t timeoutNs) override;
    bool grab() override;
    std::optional<std::uint64_t> frameSourceCount() const override;
    const std::uint8_t* pixels() const override;
    std::size_t strideBytes() const override;
    const ScreenPixelLayout& layout() const override;
    std::int64_t refreshIntervalNs() const override;

private:
    // Handles every event that has arrived; true when some of them reported changed screen content.
    bool takeDamage();

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vexlor::xs
