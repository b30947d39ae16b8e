#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/screen_source.h"

// The display side of the platform as program video capture uses it: the desktop's outputs and
// monitors, and screen sources of its rectangles.
namespace vexlor::xs {

// One active output (connected, showing a rectangle of the screen): the display path of this platform.
struct DesktopOutput {
    std::string name;      // "DP-1", "HDMI-1"; "screen" on Xvfb
    std::string identity;  // "edid:" + maker + "-" + product + "-" + serial, or "output:" + name
    std::uint64_t outputId = 0;
    std::uint64_t crtcId = 0;
    std::int32_t x = 0;  // its rectangle on the screen
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// One entry of the monitor list: the second, independent view of the desktop.
struct DesktopMonitor {
    std::string outputName;  // the first output it shows; "" when it lists none
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct Desktop {
    std::vector<DesktopOutput> outputs;
    std::vector<DesktopMonitor> monitors;
    // The screen is TrueColor with 8 or 10 bits per channel: an SDR, sRGB-encoded desktop.
    bool standardDynamicRange = false;
};

// What could not be read, with the platform's error code of the failing request (-1 when it gave none).
enum class DesktopReadStage { Connection, Resources, Output, Identity, Monitors };

class DesktopReadFailure : public std::runtime_error {
public:
    DesktopReadFailure(DesktopReadStage stage, int code)
        : std::runtime_error("The desktop could not be read."), stage_(stage), code_(code) {}
    DesktopReadStage stage() const { return stage_; }
    int code() const { return code_; }

private:
    DesktopReadStage stage_;
    int code_;
};

// The display server of the session.
class DisplayServer {
public:
    virtual ~DisplayServer() = default;

    // The desktop as it is now; throws DesktopReadFailure.
    virtual Desktop readDesktop() const = 0;

    // Opens a capture of the rectangle whose frames are stamped on `clock`. Fails with failureMessage
    // when the platform cannot capture the screen or cannot set up an image of the rectangle.
    virtual std::unique_ptr<ScreenSource> openScreen(const ScreenRectangle& rectangle,
                                                     const std::string& failureMessage, const Clock& clock) const = 0;
};

// The display named by DISPLAY.
const DisplayServer& sessionDisplayServer();

}  // namespace vexlor::xs
