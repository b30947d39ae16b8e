#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/display_server.h"
#include "platform/sim/manual_clock.h"

namespace vexlor::xs {

// A display server that plays a script on a ManualClock, for faults a real desktop cannot be made to
// show on cue. Instants are nanoseconds after the clock's reading when the server was made. The
// desktop changes when told; the screen shows one pixel value everywhere, and each paint is a damage
// report. Waits of the screen source move the clock: to the next paint, or by their whole timeout.
// Once nothing more is scripted, a wait with a timeout parks until the stop event, with the clock
// standing still, so a test can look at the capture while no time passes.
class SimDisplayServer final : public DisplayServer {
public:
    SimDisplayServer(ManualClock& clock, Desktop desktop);
    ~SimDisplayServer() override;

    // The script; set it before the capture starts.
    void changeDesktopAt(std::int64_t atNs, Desktop desktop);
    // From then on reading the desktop fails at that stage with that code.
    void failDesktopReadsFrom(std::int64_t atNs, DesktopReadStage stage, int code);
    // From then on the desktop cannot be read (its connection fails, code -1) and grabs are refused.
    void loseConnectionAt(std::int64_t atNs);
    void paintAt(std::int64_t atNs, std::uint32_t pixel);
    // From then on the screen refuses to be read, as when its rectangle left the screen.
    void refuseGrabsFrom(std::int64_t atNs);
    // From then on waits fail.
    void failWaitsFrom(std::int64_t atNs);
    // Time keeps running until then even when nothing else is scripted.
    void runUntil(std::int64_t atNs);

    bool refuseOpen = false;
    std::uint32_t initialPixel = 0;
    std::int64_t grabDurationNs = 0;  // each read takes this long
    std::int64_t stampOffsetNs = 0;   // a frame's stamp relative to the end of its read
    std::int64_t refreshIntervalNs = 16'666'667;
    ScreenPixelLayout layout;

    // Waits until the capture has parked in a wait with nothing more scripted, or has closed its screen
    // source (or failed to open it); false if that has not happened within a minute.
    bool waitUntilSettled() const;
    // Instants (as scripted) at which the screen was read, in order.
    std::vector<std::int64_t> readsNs() const;

    Desktop readDesktop() const override;
    std::unique_ptr<ScreenSource> openScreen(const ScreenRectangle& rectangle, const std::string& failureMessage,
                                             const Clock& clock) const override;

private:
    class Source;
    struct Script;
    std::unique_ptr<Script> script_;
};

}  // namespace vexlor::xs
