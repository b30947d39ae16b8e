#include "present/plane_renderer.h"

#include <SDL.h>

#include <stdexcept>
#include <utility>

#include "platform/failure.h"
#include "platform/linux/plane_renderer_window.h"
#include "present/cpu_plane_drawing.h"
#include "present/gl_plane_drawing.h"

namespace vexlor::xs {

namespace {

constexpr const char* windowClassName = "VexlorXsWorkerRenderer";
// Lets any renderer's pump route a window's close to the renderer that owns the window.
constexpr const char* rendererWindowDataKey = "vexlor.xs.plane-renderer";

constexpr const char* metadataMessage = "XS renderer requires SDR BT.709 limited-range 10-bit metadata.";
constexpr const char* planesMessage = "XS renderer requires decoded 10-bit planes matching the framed video metadata.";
constexpr const char* dimensionsMessage = "Renderer received a decoded frame with invalid dimensions.";

constexpr const char* format422 = "yuv422p10le";
constexpr const char* format444 = "yuv444p10le";

bool isSupportedFormat(const std::string& pixelFormat) { return pixelFormat == format422 || pixelFormat == format444; }

std::uint32_t chromaModeOf(const std::string& pixelFormat) { return pixelFormat == format422 ? 1 : 2; }

std::int32_t expectedPlaneWidth(std::int32_t width, const std::string& pixelFormat, int plane) {
    return plane > 0 && pixelFormat == format422 ? (width + 1) / 2 : width;
}

bool hasRenderableMetadata(const VxlfFrameHeader& header) {
    return header.bitDepth == 10 && header.colorPrimariesCode == 1 && header.transferCode == 1 &&
           header.matrixCode == 1 && header.colorRangeCode == 1;
}

bool matchesHeader(const DecodedPicture& picture, const VxlfFrameHeader& header) {
    // The supported names are exactly pixel format codes 1 and 2, so checking the pair covers both
    // the name of the header's code and the formats this renderer can show.
    const bool formatMatches = (picture.pixelFormat == format422 && header.pixelFormatCode == 1) ||
                               (picture.pixelFormat == format444 && header.pixelFormatCode == 2);
    return std::int64_t{picture.width} == std::int64_t{header.width} &&
           std::int64_t{picture.height} == std::int64_t{header.height} && picture.planeCount == 3 && formatMatches &&
           header.chromaCode == chromaModeOf(picture.pixelFormat);
}

// A picture whose plane records disagree with its own size would make the upload read past the
// plane buffers, so such planes are refused like any other mismatch.
bool planesFitPicture(const DecodedPicture& picture) {
    for (int plane = 0; plane < 3; ++plane) {
        const std::int64_t width = picture.planeWidth[plane];
        const std::int64_t height = picture.planeHeight[plane];
        const std::int64_t stride = picture.planeStride[plane];
        if (width != expectedPlaneWidth(picture.width, picture.pixelFormat, plane) || height != picture.height ||
            stride < width * 2 || stride % 2 != 0 ||
            static_cast<std::int64_t>(picture.planes[plane].size()) < stride * height) {
            return false;
        }
    }
    return true;
}

DecodedPicture blackPicture(std::int32_t width, std::int32_t height, const std::string& pixelFormat) {
    DecodedPicture picture;
    picture.width = width;
    picture.height = height;
    picture.pixelFormat = pixelFormat;
    picture.planeCount = 3;
    for (int plane = 0; plane < 3; ++plane) {
        const std::int32_t planeWidth = expectedPlaneWidth(width, pixelFormat, plane);
        picture.planeWidth[plane] = planeWidth;
        picture.planeHeight[plane] = height;
        picture.planeStride[plane] = planeWidth * 2;
        const std::uint16_t value = plane == 0 ? 64 : 512;
        const auto samples = static_cast<std::size_t>(planeWidth) * static_cast<std::size_t>(height);
        auto& bytes = picture.planes[plane];
        bytes.resize(samples * 2);
        for (std::size_t sample = 0; sample < samples; ++sample) {
            bytes[sample * 2] = static_cast<std::uint8_t>(value & 0xFF);
            bytes[sample * 2 + 1] = static_cast<std::uint8_t>(value >> 8);
        }
    }
    return picture;
}

// SDL's own log, and whatever the libraries under it print, must not reach the worker's standard error,
// which carries the worker's lines alone.
void discardSdlLog(void*, int, SDL_LogPriority, const char*) {}

void setFramebufferBits(int colourBits, int alphaBits) {
    SDL_GL_SetAttribute(SDL_GL_RED_SIZE, colourBits);
    SDL_GL_SetAttribute(SDL_GL_GREEN_SIZE, colourBits);
    SDL_GL_SetAttribute(SDL_GL_BLUE_SIZE, colourBits);
    SDL_GL_SetAttribute(SDL_GL_ALPHA_SIZE, alphaBits);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
}

}  // namespace

std::unique_ptr<PlaneRenderer> PlaneRenderer::create(std::string windowTitle, CloseCallback closeCallback,
                                                     PlaneRendererBackend backend) {
    // The worker keeps its own signal handling, and closing our window must not post a quit of its
    // own: the caller learns of it through isClosed.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
    SDL_LogSetOutputFunction(discardSdlLog, nullptr);
    // The window is an X11 one. Without an X display SDL would otherwise probe Wayland, whose client
    // library prints on standard error when it finds no runtime directory; the off-screen driver keeps
    // the failure where it was, at the window's creation. The environment does not choose the driver.
    SDL_SetHintWithPriority(SDL_HINT_VIDEODRIVER, "x11,offscreen", SDL_HINT_OVERRIDE);
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        fail("Unable to register XS renderer window class.");
    }
    try {
        return std::unique_ptr<PlaneRenderer>(
            new PlaneRenderer(std::move(windowTitle), std::move(closeCallback), backend));
    } catch (...) {
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        throw;
    }
}

PlaneRenderer::PlaneRenderer(std::string windowTitle, CloseCallback closeCallback, PlaneRendererBackend backend)
    : windowTitle_(std::move(windowTitle)), closeCallback_(std::move(closeCallback)), backend_(backend) {}

PlaneRenderer::~PlaneRenderer() {
    destroyWindow();
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

void PlaneRenderer::present(const DecodedPicture& picture, const VxlfFrameHeader& header) {
    if (!hasRenderableMetadata(header)) {
        fail(metadataMessage);
    }
    if (!matchesHeader(picture, header)) {
        fail(planesMessage);
    }
    if (picture.width <= 0 || picture.height <= 0) {
        fail(dimensionsMessage);
    }
    if (!planesFitPicture(picture)) {
        fail(planesMessage);
    }
    pumpMessages();
    if (closed_) {
        return;
    }
    if (!window_) {
        createWindow(picture.width, picture.height);
    }
    draw(picture);
}

void PlaneRenderer::presentBlack(std::int32_t width, std::int32_t height, const std::string& pixelFormat) {
    if (width <= 0 || height <= 0) {
        return;
    }
    pumpMessages();
    if (closed_) {
        return;
    }
    if (!window_) {
        createWindow(width, height);
    }
    if (!isSupportedFormat(pixelFormat)) {
        return;
    }
    draw(blackPicture(width, height, pixelFormat));
}

void PlaneRenderer::pumpMessages() {
    SDL_Event event;
    while (SDL_PollEvent(&event) == 1) {
        if (event.type == SDL_QUIT) {
            closed_ = true;
            return;
        }
        if (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE) {
            SDL_Window* window = SDL_GetWindowFromID(event.window.windowID);
            auto* owner = window != nullptr
                              ? static_cast<PlaneRenderer*>(SDL_GetWindowData(window, rendererWindowDataKey))
                              : nullptr;
            if (owner != nullptr) {
                owner->handleCloseRequest();
            }
        }
    }
    if (windowDestroyed_) {
        closed_ = true;
    }
    if (pendingFailure_) {
        std::rethrow_exception(pendingFailure_);
    }
}

void PlaneRenderer::handleCloseRequest() {
    if (!closeRequested_) {
        closeRequested_ = true;
        if (closeCallback_) {
            // A close must still close: the failure is kept and every pump from now on rethrows it.
            try {
                closeCallback_();
            } catch (...) {
                pendingFailure_ = std::current_exception();
            }
        }
    }
    destroyWindow();
    windowDestroyed_ = true;
}

void PlaneRenderer::createWindow(std::int32_t width, std::int32_t height) {
    const auto make = [&](Uint32 flags) {
        return SdlWindowPtr(SDL_CreateWindow(windowTitle_.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                             width, height, flags | SDL_WINDOW_HIDDEN | SDL_WINDOW_RESIZABLE));
    };
    SdlWindowPtr window;
    if (backend_ != PlaneRendererBackend::cpu) {
        // A display without a 10-bit visual refuses the first request; it then gets its own depth.
        setFramebufferBits(10, 2);
        window = make(SDL_WINDOW_OPENGL);
        if (!window) {
            setFramebufferBits(8, 0);
            window = make(SDL_WINDOW_OPENGL);
        }
        windowHasOpenGl_ = static_cast<bool>(window);
    }
    // The CPU backend draws on the display's own visual; left to choose, a display without OpenGL gets it too.
    if (!window && backend_ != PlaneRendererBackend::openGl) {
        window = make(0);
    }
    if (!window || !setPlaneRendererWindowClass(window.get(), windowClassName)) {
        fail("Unable to create XS renderer window.");
    }
    SDL_SetWindowData(window.get(), rendererWindowDataKey, this);
    window_ = std::move(window);
    SDL_ShowWindow(window_.get());
}

void PlaneRenderer::destroyWindow() {
    if (!window_) {
        return;
    }
    // The drawing goes first: it draws on the window, and the OpenGL one lets its objects go with its
    // context current on it.
    drawing_.reset();
    SDL_SetWindowData(window_.get(), rendererWindowDataKey, nullptr);
    window_.reset();
}

void PlaneRenderer::draw(const DecodedPicture& picture) {
    if (!drawing_) {
        drawing_ = makeDrawing();
    }
    drawing_->draw(picture);
}

std::unique_ptr<PlaneDrawing> PlaneRenderer::makeDrawing() {
    if (backend_ == PlaneRendererBackend::cpu) {
        return makeCpuDrawing("chosen by the caller");
    }
    if (backend_ == PlaneRendererBackend::openGl) {
        auto drawing = std::make_unique<GlPlaneDrawing>(window_.get());
        backendDescription_ = "opengl (renderer \"" + drawing->rendererName() + "\"): chosen by the caller";
        return drawing;
    }
    if (!windowHasOpenGl_) {
        return makeCpuDrawing("the display offers no OpenGL window");
    }
    std::unique_ptr<GlPlaneDrawing> drawing;
    try {
        drawing = std::make_unique<GlPlaneDrawing>(window_.get());
    } catch (const std::runtime_error&) {
        return makeCpuDrawing("no OpenGL context could be made");
    }
    if (isSoftwareRasteriser(drawing->rendererName())) {
        const std::string name = drawing->rendererName();
        drawing.reset();
        return makeCpuDrawing("the OpenGL renderer \"" + name + "\" is a software rasteriser");
    }
    backend_ = PlaneRendererBackend::openGl;
    backendDescription_ = "opengl (renderer \"" + drawing->rendererName() + "\")";
    return drawing;
}

std::unique_ptr<PlaneDrawing> PlaneRenderer::makeCpuDrawing(const std::string& reason) {
    auto drawing = std::make_unique<CpuPlaneDrawing>(window_.get());
    backend_ = PlaneRendererBackend::cpu;
    const unsigned threads = drawing->threadCount();
    backendDescription_ = std::string("cpu (") + drawing->kernelName() + ", " + std::to_string(threads) +
                          (threads == 1 ? " thread): " : " threads): ") + reason;
    return drawing;
}

}  // namespace vexlor::xs
