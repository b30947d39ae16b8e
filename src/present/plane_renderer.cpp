#include "present/plane_renderer.h"

#include <SDL.h>

#include <array>
#include <bit>
#include <stdexcept>
#include <utility>

#include "platform/failure.h"
#include "platform/linux/plane_renderer_window.h"
#include "present/gl_functions.h"
#include "present/plane_shaders.h"

namespace vexlor::xs {

namespace {

constexpr const char* windowClassName = "VexlorXsWorkerRenderer";
// Lets any renderer's pump route a window's close to the renderer that owns the window.
constexpr const char* rendererWindowDataKey = "vexlor.xs.plane-renderer";

constexpr const char* metadataMessage = "XS renderer requires SDR BT.709 limited-range 10-bit metadata.";
constexpr const char* planesMessage = "XS renderer requires decoded 10-bit planes matching the framed video metadata.";
constexpr const char* dimensionsMessage = "Renderer received a decoded frame with invalid dimensions.";
constexpr const char* deviceMessage = "Unable to create the required hardware 10-bit D3D device and swap chain.";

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

void setFramebufferBits(int colourBits, int alphaBits) {
    SDL_GL_SetAttribute(SDL_GL_RED_SIZE, colourBits);
    SDL_GL_SetAttribute(SDL_GL_GREEN_SIZE, colourBits);
    SDL_GL_SetAttribute(SDL_GL_BLUE_SIZE, colourBits);
    SDL_GL_SetAttribute(SDL_GL_ALPHA_SIZE, alphaBits);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
}

void setContextVersion() {
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
}

}  // namespace

// The OpenGL side: one context per window, with its program, an empty vertex array for the
// attribute-less triangle, and one R16UI texture per plane sized for the current picture. Members are
// destroyed bottom-up: the GL objects while their entry points and the context still exist, the context
// last. Whoever lets a Gpu go makes its context current first.
struct PlaneRenderer::Gpu {
    GlContextPtr context;
    GlFunctions gl;
    GlObject vertexArray;
    GlObject program;
    GLint paramsLocation = -1;
    GLint pictureScaleLocation = -1;
    std::array<GlObject, 3> planeTextures;
    std::array<std::int32_t, 3> planeTextureWidth{};
    std::array<std::int32_t, 3> planeTextureHeight{};

    // Clears errors left by earlier calls so the next check sees only its own; bounded because a
    // lost context may keep reporting.
    bool drainErrors() {
        bool clean = true;
        for (int attempt = 0; attempt < 16; ++attempt) {
            if (gl.glGetError() == GL_NO_ERROR) {
                break;
            }
            clean = false;
        }
        return clean;
    }

    void releasePlaneTextures() {
        for (GlObject& texture : planeTextures) {
            texture.reset();
        }
        planeTextureWidth = {};
        planeTextureHeight = {};
    }

    GlObject compile(GLenum stage, const char* source, const char* createMessage) {
        GlObject shader(gl, GlObjectKind::Shader, gl.glCreateShader(stage));
        if (!shader) {
            fail(createMessage);
        }
        gl.glShaderSource(shader.get(), 1, &source, nullptr);
        gl.glCompileShader(shader.get());
        GLint compiled = GL_FALSE;
        gl.glGetShaderiv(shader.get(), GL_COMPILE_STATUS, &compiled);
        if (compiled != GL_TRUE) {
            failCompile(readLog(shader.get(), gl.glGetShaderiv, gl.glGetShaderInfoLog));
        }
        return shader;
    }

    // The shaders go once linked: the program keeps what it needs of them.
    void linkProgram() {
        const GlObject vertexShader =
            compile(GL_VERTEX_SHADER, planeVertexProgram, "Unable to create D3D vertex shader.");
        const GlObject pixelShader =
            compile(GL_FRAGMENT_SHADER, planePixelProgram, "Unable to create D3D pixel shader.");
        program = GlObject(gl, GlObjectKind::Program, gl.glCreateProgram());
        if (program) {
            gl.glAttachShader(program.get(), vertexShader.get());
            gl.glAttachShader(program.get(), pixelShader.get());
            gl.glLinkProgram(program.get());
        }
    }

    template <typename GetParameter, typename GetLog>
    static std::string readLog(GLuint object, GetParameter getParameter, GetLog getLog) {
        GLint length = 0;
        getParameter(object, GL_INFO_LOG_LENGTH, &length);
        if (length <= 0) {
            return {};
        }
        std::string log(static_cast<std::size_t>(length), '\0');
        GLsizei written = 0;
        getLog(object, length, &written, log.data());
        log.resize(static_cast<std::size_t>(written > 0 ? written : 0));
        while (!log.empty() && (log.back() == '\n' || log.back() == '\r' || log.back() == ' ')) {
            log.pop_back();
        }
        return log;
    }

    [[noreturn]] static void failCompile(const std::string& log) {
        fail(log.empty() ? std::string("Unable to compile D3D shader.") : "Unable to compile D3D shader. " + log);
    }

    void createDevice(SDL_Window* window) {
        setContextVersion();
        context.reset(SDL_GL_CreateContext(window));
        if (!context) {
            fail(deviceMessage);
        }
        if (SDL_GL_MakeCurrent(window, context.get()) != 0 || !gl.load()) {
            fail(deviceMessage);
        }
        keepGraphicsDriverLoaded();
        // Presentation never waits for vertical sync; a driver that cannot turn it off still shows
        // every picture, so a refusal is not a failure.
        SDL_GL_SetSwapInterval(0);
        drainErrors();

        linkProgram();
        if (!program) {
            failCompile({});
        }
        GLint linked = GL_FALSE;
        gl.glGetProgramiv(program.get(), GL_LINK_STATUS, &linked);
        if (linked != GL_TRUE) {
            failCompile(readLog(program.get(), gl.glGetProgramiv, gl.glGetProgramInfoLog));
        }

        gl.glUseProgram(program.get());
        gl.glUniform1i(gl.glGetUniformLocation(program.get(), "planeY"), 0);
        gl.glUniform1i(gl.glGetUniformLocation(program.get(), "planeCb"), 1);
        gl.glUniform1i(gl.glGetUniformLocation(program.get(), "planeCr"), 2);
        paramsLocation = gl.glGetUniformLocation(program.get(), "params");
        pictureScaleLocation = gl.glGetUniformLocation(program.get(), "pictureScale");
        GLuint vertexArrayName = 0;
        gl.glGenVertexArrays(1, &vertexArrayName);
        vertexArray = GlObject(gl, GlObjectKind::VertexArray, vertexArrayName);
        gl.glBindVertexArray(vertexArray.get());
        gl.glDisable(GL_BLEND);
        gl.glDisable(GL_DEPTH_TEST);
        gl.glDisable(GL_SCISSOR_TEST);
        if (!drainErrors() || paramsLocation < 0 || pictureScaleLocation < 0) {
            fail("Unable to create D3D shader params.");
        }
    }

    void ensurePlaneTextures(const DecodedPicture& picture) {
        bool sized = static_cast<bool>(planeTextures[0]);
        for (int plane = 0; plane < 3 && sized; ++plane) {
            sized = planeTextureWidth[plane] == picture.planeWidth[plane] &&
                    planeTextureHeight[plane] == picture.planeHeight[plane];
        }
        if (sized) {
            return;
        }
        releasePlaneTextures();
        drainErrors();
        std::array<GLuint, 3> names{};
        gl.glGenTextures(3, names.data());
        for (int plane = 0; plane < 3; ++plane) {
            planeTextures[plane] = GlObject(gl, GlObjectKind::Texture, names[plane]);
        }
        for (int plane = 0; plane < 3; ++plane) {
            gl.glActiveTexture(GL_TEXTURE0 + plane);
            gl.glBindTexture(GL_TEXTURE_2D, planeTextures[plane].get());
            // Integer textures are only complete with nearest filtering and a single level.
            gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
            gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
            gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
            gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_R16UI, picture.planeWidth[plane], picture.planeHeight[plane], 0,
                            GL_RED_INTEGER, GL_UNSIGNED_SHORT, nullptr);
            if (!drainErrors()) {
                releasePlaneTextures();
                fail("Unable to create D3D plane texture.");
            }
            planeTextureWidth[plane] = picture.planeWidth[plane];
            planeTextureHeight[plane] = picture.planeHeight[plane];
        }
    }

    void upload(const DecodedPicture& picture) {
        gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 2);
        gl.glPixelStorei(GL_UNPACK_SWAP_BYTES, std::endian::native == std::endian::big ? GL_TRUE : GL_FALSE);
        for (int plane = 0; plane < 3; ++plane) {
            gl.glPixelStorei(GL_UNPACK_ROW_LENGTH, picture.planeStride[plane] / 2);
            gl.glActiveTexture(GL_TEXTURE0 + plane);
            gl.glBindTexture(GL_TEXTURE_2D, planeTextures[plane].get());
            gl.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, picture.planeWidth[plane], picture.planeHeight[plane],
                               GL_RED_INTEGER, GL_UNSIGNED_SHORT, picture.planes[plane].data());
        }
        gl.glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        if (!drainErrors()) {
            fail("Unable to map D3D plane texture.");
        }
    }
};

std::unique_ptr<PlaneRenderer> PlaneRenderer::create(std::string windowTitle, CloseCallback closeCallback) {
    // The worker keeps its own signal handling, and closing our window must not post a quit of its
    // own: the caller learns of it through isClosed.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        fail("Unable to register XS renderer window class.");
    }
    try {
        return std::unique_ptr<PlaneRenderer>(new PlaneRenderer(std::move(windowTitle), std::move(closeCallback)));
    } catch (...) {
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        throw;
    }
}

PlaneRenderer::PlaneRenderer(std::string windowTitle, CloseCallback closeCallback)
    : windowTitle_(std::move(windowTitle)), closeCallback_(std::move(closeCallback)) {}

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
    const Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN | SDL_WINDOW_RESIZABLE;
    // A display without a 10-bit visual refuses the first request; it then gets its own depth.
    setFramebufferBits(10, 2);
    SdlWindowPtr window(
        SDL_CreateWindow(windowTitle_.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, width, height, flags));
    if (!window) {
        setFramebufferBits(8, 0);
        window.reset(SDL_CreateWindow(windowTitle_.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, width,
                                      height, flags));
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
    // The GL objects and the context go before the window, with the context current for their deletion.
    if (gpu_ && gpu_->context) {
        SDL_GL_MakeCurrent(window_.get(), gpu_->context.get());
    }
    gpu_.reset();
    SDL_SetWindowData(window_.get(), rendererWindowDataKey, nullptr);
    window_.reset();
}

void PlaneRenderer::draw(const DecodedPicture& picture) {
    if (!gpu_) {
        // A device that fails half-way is let go with its context still current from createDevice.
        auto gpu = std::make_unique<Gpu>();
        gpu->createDevice(window_.get());
        gpu_ = std::move(gpu);
    }
    Gpu& gpu = *gpu_;
    if (SDL_GL_MakeCurrent(window_.get(), gpu.context.get()) != 0) {
        fail(deviceMessage);
    }
    gpu.ensurePlaneTextures(picture);
    gpu.upload(picture);

    int drawableWidth = 0;
    int drawableHeight = 0;
    SDL_GL_GetDrawableSize(window_.get(), &drawableWidth, &drawableHeight);
    if (drawableWidth <= 0 || drawableHeight <= 0) {
        return;  // minimised: nothing to cover
    }
    auto& gl = gpu.gl;
    gl.glUseProgram(gpu.program.get());
    gl.glBindVertexArray(gpu.vertexArray.get());
    gl.glUniform4ui(gpu.paramsLocation, static_cast<GLuint>(picture.width), static_cast<GLuint>(picture.height),
                    chromaModeOf(picture.pixelFormat), 0);
    gl.glUniform2f(gpu.pictureScaleLocation, static_cast<float>(picture.width) / static_cast<float>(drawableWidth),
                   static_cast<float>(picture.height) / static_cast<float>(drawableHeight));
    gl.glViewport(0, 0, drawableWidth, drawableHeight);
    // No clear first: the triangle covers every pixel.
    gl.glDrawArrays(GL_TRIANGLES, 0, 3);
    if (!gpu.drainErrors()) {
        fail("D3D renderer failed to present frame.");
    }
    SDL_GL_SwapWindow(window_.get());
}

}  // namespace vexlor::xs
