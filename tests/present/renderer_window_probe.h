#pragma once

#include <array>
#include <string>
#include <vector>

namespace vexlor::xs::test {

// A second X connection that looks at the renderer's windows as a window manager would.
class RendererWindowProbe {
public:
    struct WindowFacts {
        unsigned long window = 0;
        int width = 0;
        int height = 0;
        std::string title;  // _NET_WM_NAME, UTF-8
    };

    // Throws when the display cannot be opened.
    explicit RendererWindowProbe(const std::string& display);
    ~RendererWindowProbe();
    RendererWindowProbe(const RendererWindowProbe&) = delete;
    RendererWindowProbe& operator=(const RendererWindowProbe&) = delete;

    // Every window on the display whose WM_CLASS names the renderer.
    std::vector<WindowFacts> rendererWindows();
    // The window's pixels as the X server holds them, top row first, each channel at the bits
    // per channel of the window's visual.
    struct WindowPixels {
        int width = 0;
        int height = 0;
        int bits = 0;
        std::vector<std::array<int, 3>> rgb;
    };
    WindowPixels readPixels(unsigned long window);
    // What a window manager sends when the user clicks the close button.
    void sendDeleteWindow(unsigned long window);

private:
    void* display_;
};

}  // namespace vexlor::xs::test
