/*
 * Inspects another client's X windows through its own Xlib connection, the way a window manager or
 * a user would. The constructor opens the display and the destructor closes it. Each query works
 * from the server's current window tree. rendererWindows walks every window below the root, depth
 * first, and keeps those whose WM_CLASS class is the renderer's. readPixels copies one window's
 * image into per-channel integers. sendDeleteWindow delivers the close request that a window
 * manager sends.
 */
#include "renderer_window_probe.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <bit>
#include <stdexcept>

namespace vexlor::xs::test {

namespace {

// Returns the window's _NET_WM_NAME requested as UTF8_STRING, or an empty string when the property
// is absent or not 8-bit; the length 4096 counts 32-bit units, so at most 16384 bytes are read.
std::string utf8Title(Display* display, Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    const Atom name = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    std::string title;
    if (XGetWindowProperty(display, window, name, 0, 4096, False, utf8, &type, &format, &count, &remaining, &data) ==
            Success &&
        data != nullptr) {
        // With format 8 each item is one byte, so count is the title's length in bytes.
        if (format == 8) {
            title.assign(reinterpret_cast<const char*>(data), count);
        }
        XFree(data);
    }
    return title;
}

// Appends each descendant of parent whose WM_CLASS class string equals VexlorXsWorkerRenderer, so
// a match comes before its own descendants; the recursion runs for every child, so windows without
// a class hint are still searched below.
void collectRendererWindows(Display* display, Window parent, std::vector<RendererWindowProbe::WindowFacts>& found) {
    Window root = 0;
    Window parentOfParent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    // A failed query allocates nothing, so nothing is freed and nothing is added.
    if (XQueryTree(display, parent, &root, &parentOfParent, &children, &count) == 0) {
        return;
    }
    for (unsigned int i = 0; i < count; ++i) {
        XClassHint hint{};
        if (XGetClassHint(display, children[i], &hint) != 0) {
            const bool ours = hint.res_class != nullptr && std::string(hint.res_class) == "VexlorXsWorkerRenderer";
            // Both hint strings are freed here, after the comparison has taken what it needs from
            // them.
            XFree(hint.res_name);
            XFree(hint.res_class);
            if (ours) {
                XWindowAttributes attributes{};
                XGetWindowAttributes(display, children[i], &attributes);
                found.push_back({children[i], attributes.width, attributes.height, utf8Title(display, children[i])});
            }
        }
        collectRendererWindows(display, children[i], found);
    }
    if (children != nullptr) {
        XFree(children);
    }
}

// Index of the lowest set bit, e.g. 8 for 0x0000FF00, so a masked channel can be shifted down to
// start at bit 0.
int lowestBit(unsigned long mask) {
    int shift = 0;
    while (shift < 64 && ((mask >> shift) & 1UL) == 0) {
        ++shift;
    }
    return shift;
}

}  // namespace

// The Display pointer is kept as void* and cast back on each use.
RendererWindowProbe::RendererWindowProbe(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    if (display_ == nullptr) {
        throw std::runtime_error("cannot open display " + display);
    }
}

// Copying is deleted, so each connection opened by the constructor is closed once, here.
RendererWindowProbe::~RendererWindowProbe() { XCloseDisplay(static_cast<Display*>(display_)); }

std::vector<RendererWindowProbe::WindowFacts> RendererWindowProbe::rendererWindows() {
    auto* display = static_cast<Display*>(display_);
    // XSync round-trips to the server, so requests already queued on this connection are handled
    // before the tree is read.
    XSync(display, False);
    std::vector<WindowFacts> found;
    collectRendererWindows(display, DefaultRootWindow(display), found);
    return found;
}

RendererWindowProbe::WindowPixels RendererWindowProbe::readPixels(unsigned long window) {
    auto* display = static_cast<Display*>(display_);
    XSync(display, False);
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) == 0) {
        throw std::runtime_error("window has no attributes");
    }
    // Reads the whole window from its origin as a ZPixmap with all planes.
    XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned int>(attributes.width),
                              static_cast<unsigned int>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) {
        throw std::runtime_error("window cannot be read");
    }
    WindowPixels pixels;
    pixels.width = attributes.width;
    pixels.height = attributes.height;
    // Channel width comes from the red mask alone: a red mask of 0xFF0000 gives 8, and one of
    // 0x3FF00000 gives 10.
    pixels.bits = std::popcount(image->red_mask);
    const std::array<unsigned long, 3> masks = {image->red_mask, image->green_mask, image->blue_mask};
    pixels.rgb.reserve(static_cast<std::size_t>(pixels.width) * pixels.height);
    // Rows are the outer loop, so rgb is row-major with the top row first and holds width*height
    // entries.
    for (int y = 0; y < pixels.height; ++y) {
        for (int x = 0; x < pixels.width; ++x) {
            const unsigned long value = XGetPixel(image, x, y);
            std::array<int, 3> rgb{};
            for (int channel = 0; channel < 3; ++channel) {
                // Masks, then shifts each channel down: with red mask 0xFF0000 and pixel 0x12AB34,
                // red is 0x12.
                rgb[channel] = static_cast<int>((value & masks[channel]) >> lowestBit(masks[channel]));
            }
            pixels.rgb.push_back(rgb);
        }
    }
    // The image is freed only after every pixel has been copied out.
    XDestroyImage(image);
    return pixels;
}

// Sends a WM_PROTOCOLS ClientMessage carrying WM_DELETE_WINDOW and CurrentTime. With an empty
// event mask, X delivers it to the client that created the window. XSync then waits until the
// server has handled the request, so a caller can look for its effect right after.
void RendererWindowProbe::sendDeleteWindow(unsigned long window) {
    auto* display = static_cast<Display*>(display_);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XSync(display, False);
}

}  // namespace vexlor::xs::test
