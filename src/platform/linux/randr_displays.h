#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexlor::xs {

// One active RandR output (connected, with a CRTC): the display path of this platform.
struct RandrOutput {
    std::string name;      // "DP-1", "HDMI-1"; "screen" on Xvfb
    std::string identity;  // "edid:" + maker + "-" + product + "-" + serial, or "output:" + name
    std::uint64_t outputId = 0;
    std::uint64_t crtcId = 0;
    std::int32_t x = 0;  // the CRTC rectangle on the screen
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// One entry of the RandR monitor list: the second, independent view of the desktop.
struct RandrMonitor {
    std::string outputName;  // the first output it shows; "" when it lists none
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct RandrDesktop {
    std::vector<RandrOutput> outputs;
    std::vector<RandrMonitor> monitors;
    // The root visual is TrueColor with 8 or 10 bits per channel: an SDR, sRGB-encoded desktop.
    bool standardDynamicRange = false;
};

// What could not be read, with the X error code of the failing request (-1 when the server gave none).
enum class RandrStage { Connection, Resources, Output, Identity, Monitors };

class RandrFailure : public std::runtime_error {
public:
    RandrFailure(RandrStage stage, int code)
        : std::runtime_error("RandR desktop could not be read."), stage_(stage), code_(code) {}
    RandrStage stage() const { return stage_; }
    int code() const { return code_; }

private:
    RandrStage stage_;
    int code_;
};

// Reads the desktop of the display named by DISPLAY. Throws RandrFailure when there is no display,
// no RandR 1.5, or a request fails.
RandrDesktop readRandrDesktop();

// "edid:" identity of an EDID block, or "" when the block is not a valid EDID base block.
std::string edidIdentity(const std::vector<std::uint8_t>& edid);

}  // namespace vexlor::xs
