#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "jpegxs/decoded_picture.h"
#include "platform/linux/plane_renderer_window.h"
#include "wire/vxlf_frame.h"

namespace vexlor::xs {

// A viewer window for decoded 10-bit Y'CbCr planes. Closing the window never stops the caller by
// itself: the caller polls isClosed, and the optional close callback runs once when the user closes
// it. Every call must come from the thread that created the renderer.
class PlaneRenderer {
public:
    using CloseCallback = std::function<void()>;

    static std::unique_ptr<PlaneRenderer> create(std::string windowTitle, CloseCallback closeCallback);

    ~PlaneRenderer();
    PlaneRenderer(const PlaneRenderer&) = delete;
    PlaneRenderer& operator=(const PlaneRenderer&) = delete;

    void present(const DecodedPicture& picture, const VxlfFrameHeader& header);
    // Opens the window on black before the first picture; an unsupported format leaves it empty.
    void presentBlack(std::int32_t width, std::int32_t height, const std::string& pixelFormat);
    void pumpMessages();
    bool isClosed() const { return closed_; }

private:
    struct Gpu;

    PlaneRenderer(std::string windowTitle, CloseCallback closeCallback);

    void createWindow(std::int32_t width, std::int32_t height);
    void handleCloseRequest();
    void destroyWindow();
    void draw(const DecodedPicture& picture);

    std::string windowTitle_;
    CloseCallback closeCallback_;
    std::exception_ptr pendingFailure_;
    bool closeRequested_ = false;
    SdlWindowPtr window_;
    bool windowDestroyed_ = false;  // the close path destroyed it; the next pump sets closed
    bool closed_ = false;
    std::unique_ptr<Gpu> gpu_;
};

}  // namespace vexlor::xs
