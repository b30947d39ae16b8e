#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <memory>

// Owners of what Xlib and RandR hand out, each released by its own call, for the display code.
namespace vexlor::xs {

template <typename T, auto Release>
struct XReleaser {
    void operator()(T* value) const { Release(value); }
};

using XDisplayPtr = std::unique_ptr<Display, XReleaser<Display, XCloseDisplay>>;
using RandrResourcesPtr = std::unique_ptr<XRRScreenResources, XReleaser<XRRScreenResources, XRRFreeScreenResources>>;
using RandrOutputPtr = std::unique_ptr<XRROutputInfo, XReleaser<XRROutputInfo, XRRFreeOutputInfo>>;
using RandrCrtcPtr = std::unique_ptr<XRRCrtcInfo, XReleaser<XRRCrtcInfo, XRRFreeCrtcInfo>>;
using RandrMonitorsPtr = std::unique_ptr<XRRMonitorInfo, XReleaser<XRRMonitorInfo, XRRFreeMonitors>>;
// Data Xlib allocated for the caller (property values).
using XDataPtr = std::unique_ptr<unsigned char, XReleaser<unsigned char, XFree>>;

}  // namespace vexlor::xs
