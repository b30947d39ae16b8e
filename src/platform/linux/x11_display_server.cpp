#include "platform/display_server.h"
#include "platform/linux/randr_displays.h"
#include "platform/linux/x11_screen_grabber.h"

namespace vexlor::xs {
namespace {

// Each call opens a connection of its own, so the desktop can be read from any thread.
class X11DisplayServer final : public DisplayServer {
public:
    Desktop readDesktop() const override { return readRandrDesktop(); }

    std::unique_ptr<ScreenSource> openScreen(const ScreenRectangle& rectangle, const std::string& failureMessage,
                                             const Clock& clock) const override {
        return std::make_unique<X11ScreenGrabber>(rectangle, failureMessage, clock);
    }
};

}  // namespace

const DisplayServer& sessionDisplayServer() {
    static const X11DisplayServer server;
    return server;
}

}  // namespace vexlor::xs
