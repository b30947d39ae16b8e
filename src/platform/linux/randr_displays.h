#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/display_server.h"

namespace vexlor::xs {

// Reads the desktop of the display named by DISPLAY through RandR: the active outputs (connected, with
// a CRTC) and the RandR 1.5 monitor list. Throws DesktopReadFailure when there is no display, no
// RandR 1.5, or a request fails.
Desktop readRandrDesktop();

// "edid:" identity of an EDID block, or "" when the block is not a valid EDID base block.
std::string edidIdentity(const std::vector<std::uint8_t>& edid);

}  // namespace vexlor::xs
