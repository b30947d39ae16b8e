/*
 * Reads the X desktop layout over a connection of its own. It collects each connected output that
 * drives a CRTC, with its position, size and an identity, and the list of active RandR monitors.
 * It also records whether the default visual has equal 8- or 10-bit channels. An output's identity
 * comes from its EDID base block when that block is valid, and otherwise from its name. Each
 * failed request throws DesktopReadFailure tagged with the stage and the error code held by the
 * XErrorTrap that lasts for the whole read.
 */
#include "platform/linux/randr_displays.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <array>
#include <bit>
#include <cstdio>

#include "platform/linux/x_error_trap.h"
#include "platform/linux/x_owners.h"

namespace vexlor::xs {
namespace {

std::string outputIdentity(Display* display, RROutput output, const std::string& name, const XErrorTrap& trap) {
    // With only_if_exists set, None comes back when no client has ever interned "EDID", and the
    // code goes straight to the name fallback.
    const Atom edidAtom = XInternAtom(display, "EDID", True);
    if (edidAtom != None) {
        Atom actualType = None;
        int actualFormat = 0;
        unsigned long items = 0;
        unsigned long bytesAfter = 0;
        unsigned char* received = nullptr;
        // 128 bytes in 32-bit units: the EDID base block is all the identity needs.
        const int status = XRRGetOutputProperty(display, output, edidAtom, 0, 32, False, False, AnyPropertyType,
                                                &actualType, &actualFormat, &items, &bytesAfter, &received);
        // Takes ownership of the reply buffer before the status check, so the buffer is released
        // on the throw path too.
        const XDataPtr data(received);
        if (status != Success) {
            throw DesktopReadFailure(DesktopReadStage::Identity, trap.code());
        }
        std::vector<std::uint8_t> edid;
        // Only 8-bit data is copied, so items is a byte count. A missing property leaves edid
        // empty; edidIdentity then returns "" and the name fallback is used.
        if (data && actualFormat == 8) {
            edid.assign(data.get(), data.get() + items);
        }
        std::string identity = edidIdentity(edid);
        if (!identity.empty()) {
            return identity;
        }
    }
    // Example: an output named "HDMI-1" with no usable EDID gets "output:HDMI-1".
    return "output:" + name;
}

// Gives the name of an output that a monitor refers to; a failed info request throws at the Output
// stage.
std::string outputName(Display* display, XRRScreenResources* resources, RROutput output, const XErrorTrap& trap) {
    const RandrOutputPtr info(XRRGetOutputInfo(display, resources, output));
    if (!info) {
        throw DesktopReadFailure(DesktopReadStage::Output, trap.code());
    }
    return std::string(info->name, static_cast<std::size_t>(info->nameLen));
}

}  // namespace

// Accepts a block only when it has at least 128 bytes, starts with the fixed 8-byte header, sums
// to a multiple of 256 over its first 128 bytes, and encodes three maker letters in the range A to
// Z. Any other block yields "".
std::string edidIdentity(const std::vector<std::uint8_t>& edid) {
    constexpr std::array<std::uint8_t, 8> header{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    if (edid.size() < 128 || !std::equal(header.begin(), header.end(), edid.begin())) {
        return "";
    }
    unsigned sum = 0;
    for (std::size_t index = 0; index < 128; ++index) {
        sum += edid[index];
    }
    if (sum % 256 != 0) {
        return "";
    }
    // Three letters of five bits each, 1 = 'A'.
    const unsigned maker = static_cast<unsigned>(edid[8]) << 8 | edid[9];
    char letters[3];
    for (int index = 0; index < 3; ++index) {
        const unsigned code = (maker >> (10 - 5 * index)) & 0x1F;
        if (code < 1 || code > 26) {
            return "";
        }
        letters[index] = static_cast<char>('A' + code - 1);
    }
    // Product is little-endian over bytes 10 and 11, and serial over bytes 12 to 15. Example:
    // product bytes 0x34 0x12 with serial 1 give "edid:ABC-1234-00000001".
    const unsigned product = static_cast<unsigned>(edid[10]) | static_cast<unsigned>(edid[11]) << 8;
    const unsigned long serial = static_cast<unsigned long>(edid[12]) | static_cast<unsigned long>(edid[13]) << 8 |
                                 static_cast<unsigned long>(edid[14]) << 16 |
                                 static_cast<unsigned long>(edid[15]) << 24;
    // The longest result is 22 characters (4 hex digits of product, 8 of serial), so 40 never
    // truncates.
    char identity[40];
    std::snprintf(identity, sizeof identity, "edid:%c%c%c-%04X-%08lX", letters[0], letters[1], letters[2], product,
                  serial);
    return identity;
}

Desktop readRandrDesktop() {
    // Created before the connection so that it catches errors from every request below;
    // trap.code() supplies the code for each throw.
    const XErrorTrap trap;
    const XDisplayPtr display(XOpenDisplay(nullptr));
    if (!display) {
        // No X request has run yet, so there is no error code to report and -1 stands in.
        throw DesktopReadFailure(DesktopReadStage::Connection, -1);
    }
    int eventBase = 0;
    int errorBase = 0;
    int major = 0;
    int minor = 0;
    // XRRGetMonitors needs RandR 1.5. Example: 1.4 fails on minor < 5, while 2.0 passes because
    // major is above 1.
    if (!XRRQueryExtension(display.get(), &eventBase, &errorBase) || !XRRQueryVersion(display.get(), &major, &minor) ||
        major < 1 || (major == 1 && minor < 5)) {
        throw DesktopReadFailure(DesktopReadStage::Connection, trap.code());
    }
    const Window root = DefaultRootWindow(display.get());
    // Reads the server's current configuration without asking it to probe outputs again.
    const RandrResourcesPtr resources(XRRGetScreenResourcesCurrent(display.get(), root));
    if (!resources) {
        throw DesktopReadFailure(DesktopReadStage::Resources, trap.code());
    }

    Desktop desktop;
    for (int index = 0; index < resources->noutput; ++index) {
        const RROutput output = resources->outputs[index];
        const RandrOutputPtr info(XRRGetOutputInfo(display.get(), resources.get(), output));
        if (!info) {
            throw DesktopReadFailure(DesktopReadStage::Output, trap.code());
        }
        // Disconnected outputs, and connected ones that are turned off (no CRTC), are left out.
        if (info->connection != RR_Connected || info->crtc == None) {
            continue;
        }
        const RandrCrtcPtr crtc(XRRGetCrtcInfo(display.get(), resources.get(), info->crtc));
        if (!crtc) {
            throw DesktopReadFailure(DesktopReadStage::Output, trap.code());
        }
        DesktopOutput active;
        active.name.assign(info->name, static_cast<std::size_t>(info->nameLen));
        active.identity = outputIdentity(display.get(), output, active.name, trap);
        active.outputId = output;
        active.crtcId = info->crtc;
        active.x = crtc->x;
        active.y = crtc->y;
        active.width = crtc->width;
        active.height = crtc->height;
        desktop.outputs.push_back(std::move(active));
    }

    int monitorCount = 0;
    // get_active True lists only the active monitors.
    const RandrMonitorsPtr monitors(XRRGetMonitors(display.get(), root, True, &monitorCount));
    // A null list with a zero count is an empty list, not a failure.
    if (!monitors && monitorCount != 0) {
        throw DesktopReadFailure(DesktopReadStage::Monitors, trap.code());
    }
    for (int index = 0; index < monitorCount; ++index) {
        const XRRMonitorInfo& monitor = monitors.get()[index];
        DesktopMonitor entry;
        // A monitor with no outputs keeps an empty outputName; otherwise only its first output is
        // named.
        if (monitor.noutput > 0) {
            entry.outputName = outputName(display.get(), resources.get(), monitor.outputs[0], trap);
        }
        entry.x = monitor.x;
        entry.y = monitor.y;
        entry.width = static_cast<std::uint32_t>(monitor.width);
        entry.height = static_cast<std::uint32_t>(monitor.height);
        desktop.monitors.push_back(std::move(entry));
    }

    const int screen = DefaultScreen(display.get());
    const Visual* visual = DefaultVisual(display.get(), screen);
    // A visual that is not TrueColor leaves standardDynamicRange at the Desktop default. Example:
    // a 5-6-5 visual has a red width of 5, so the result is false.
    if (visual != nullptr && visual->c_class == TrueColor) {
        // The masks tell the channel sizes; bits_per_rgb says 8 even for a 5-6-5 desktop.
        const int red = std::popcount(visual->red_mask);
        desktop.standardDynamicRange = (red == 8 || red == 10) && std::popcount(visual->green_mask) == red &&
                                       std::popcount(visual->blue_mask) == red;
    }
    // The round trip makes the server finish every request above before the connection closes.
    XSync(display.get(), False);
    return desktop;
}

}  // namespace vexlor::xs
