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

class PlaneDrawing;

// How a renderer draws: the pixel program in OpenGL, or the same arithmetic on the CPU put on the window
// through X shared memory. Left to the renderer, it takes OpenGL unless that is a software rasteriser or
// no context can be made.
enum class PlaneRendererBackend { automatic, openGl, cpu };

// A viewer window for decoded 10-bit Y'CbCr planes. Closing the window never stops the caller by
// itself: the caller polls isClosed, and the optional close callback runs once when the user closes
// it. Every call must come from the thread that created the renderer.
class PlaneRenderer {
public:
    using CloseCallback = std::function<void()>;

    static std::unique_ptr<PlaneRenderer> create(std::string windowTitle, CloseCallback closeCallback,
                                                 PlaneRendererBackend backend = PlaneRendererBackend::automatic);

    ~PlaneRenderer();
    PlaneRenderer(const PlaneRenderer&) = delete;
    PlaneRenderer& operator=(const PlaneRenderer&) = delete;

    void present(const DecodedPicture& picture, const VxlfFrameHeader& header);
    // Opens the window on black before the first picture; an unsupported format leaves it empty.
    void presentBlack(std::int32_t width, std::int32_t height, const std::string& pixelFormat);
    void pumpMessages();
    bool isClosed() const { return closed_; }

    // The backend that draws; `automatic` until a renderer left to choose has drawn its first picture.
    PlaneRendererBackend backend() const { return backend_; }
    // For people, once a picture has been drawn: the backend, how it runs and why it was taken, e.g.
    // `cpu (avx2, 2 threads): the OpenGL renderer "llvmpipe (...)" is a software rasteriser`.
    const std::string& backendDescription() const { return backendDescription_; }

private:
    PlaneRenderer(std::string windowTitle, CloseCallback closeCallback, PlaneRendererBackend backend);

    void createWindow(std::int32_t width, std::int32_t height);
    void handleCloseRequest();
    void destroyWindow();
    void draw(const DecodedPicture& picture);
    std::unique_ptr<PlaneDrawing> makeDrawing();
    std::unique_ptr<PlaneDrawing> makeCpuDrawing(const std::string& reason);

    std::string windowTitle_;
    CloseCallback closeCallback_;
    std::exception_ptr pendingFailure_;
    bool closeRequested_ = false;
    SdlWindowPtr window_;
    bool windowDestroyed_ = false;  // the close path destroyed it; the next pump sets closed
    bool closed_ = false;
    PlaneRendererBackend backend_;
    bool windowHasOpenGl_ = false;
    std::string backendDescription_ = "nothing drawn yet";
    std::unique_ptr<PlaneDrawing> drawing_;  // made at the first draw, let go before the window
};

}  // namespace vexlor::xs
