/*
 * Draws a decoded picture through an OpenGL 3.3 core context on an SDL window. The three 16-bit
 * sample planes are uploaded to R16UI textures on units 0 to 2, and a shader program, given the
 * picture size, a chroma mode and the picture-to-drawable scale, fills the drawable with one
 * attribute-less triangle before the buffers are swapped. The constructor only creates the context
 * and reads the renderer name; the program and vertex array are built on the first draw, and the
 * plane textures are remade when any plane's size changes. Each draw makes the context current
 * first, and a GL error after any step is reported through fail.
 */
#include "present/gl_plane_drawing.h"

#include <SDL.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>

#include "platform/failure.h"
#include "platform/linux/plane_renderer_window.h"
#include "present/gl_functions.h"
#include "present/plane_shaders.h"

namespace vexlor::xs {
namespace {

// These attributes apply to the next SDL_GL_CreateContext, so they are set just before it.
void setContextVersion() {
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
}

// 1 for 4:2:2 pictures, 2 for every other format; the value goes to the shader as the third params
// component.
std::uint32_t chromaModeOf(const DecodedPicture& picture) { return picture.pixelFormat == "yuv422p10le" ? 1 : 2; }

bool containsWord(std::string_view text, std::string_view word) {
    // A case-insensitive substring search; an empty word matches any text.
    return std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           }) != text.end();
}

}  // namespace

// For example, a renderer string containing "LLVMpipe" counts as a software rasteriser.
bool isSoftwareRasteriser(std::string_view glRenderer) {
    return containsWord(glRenderer, "llvmpipe") || containsWord(glRenderer, "softpipe") ||
           containsWord(glRenderer, "swrast") || containsWord(glRenderer, "software rasterizer");
}

// One context per window, with its program, an empty vertex array for the attribute-less triangle, and
// one R16UI texture per plane sized for the current picture. Members are destroyed bottom-up: the GL
// objects while their entry points and the context still exist, the context last. Whoever lets a Gpu
// go makes its context current first.
struct GlPlaneDrawing::Gpu {
    GlContextPtr context;
    GlFunctions gl;
    GlObject vertexArray;
    GlObject program;
    // Both stay -1 until createProgram reads them from the linked program.
    GLint paramsLocation = -1;
    GLint pictureScaleLocation = -1;
    std::array<GlObject, 3> planeTextures;
    std::array<std::int32_t, 3> planeTextureWidth{};
    std::array<std::int32_t, 3> planeTextureHeight{};

    // Clears errors left by earlier calls so the next check sees only its own; bounded because a
    // lost context may keep reporting.
    bool drainErrors() {
        bool clean = true;
        // Up to 16 reads; any error read makes the result false.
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
        // Zero sizes never match a picture plane, so ensurePlaneTextures remakes all three
        // textures next time.
        planeTextureWidth = {};
        planeTextureHeight = {};
    }

    GlObject compile(GLenum stage, const char* source, const char* createMessage) {
        // glCreateShader returns 0 on failure, which leaves the GlObject owning nothing.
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
        // On a 0 name the attach and link are skipped, and createProgram then fails on the empty
        // program. The local shaders are deleted when this returns, after being attached.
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
        // The reported length counts the terminating null, so the buffer is resized to the
        // characters written and trailing newlines and spaces are then trimmed.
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

    void createContext(SDL_Window* window) {
        setContextVersion();
        context.reset(SDL_GL_CreateContext(window));
        if (!context) {
            fail(kPlaneDeviceMessage);
        }
        // The context must be current before load, because SDL resolves entry points for the
        // current context.
        if (SDL_GL_MakeCurrent(window, context.get()) != 0 || !gl.load()) {
            fail(kPlaneDeviceMessage);
        }
        keepGraphicsDriverLoaded();
        // Presentation never waits for vertical sync; a driver that cannot turn it off still shows
        // every picture, so a refusal is not a failure.
        SDL_GL_SetSwapInterval(0);
        drainErrors();
    }

    void createProgram() {
        linkProgram();
        if (!program) {
            failCompile({});
        }
        GLint linked = GL_FALSE;
        gl.glGetProgramiv(program.get(), GL_LINK_STATUS, &linked);
        if (linked != GL_TRUE) {
            failCompile(readLog(program.get(), gl.glGetProgramiv, gl.glGetProgramInfoLog));
        }

        // Units 0, 1 and 2 match the GL_TEXTURE0 + plane binding used by ensurePlaneTextures and
        // upload.
        gl.glUseProgram(program.get());
        gl.glUniform1i(gl.glGetUniformLocation(program.get(), "planeY"), 0);
        gl.glUniform1i(gl.glGetUniformLocation(program.get(), "planeCb"), 1);
        gl.glUniform1i(gl.glGetUniformLocation(program.get(), "planeCr"), 2);
        paramsLocation = gl.glGetUniformLocation(program.get(), "params");
        pictureScaleLocation = gl.glGetUniformLocation(program.get(), "pictureScale");
        GLuint vertexArrayName = 0;
        // A core profile draws only with a vertex array bound, even one with no attributes.
        gl.glGenVertexArrays(1, &vertexArrayName);
        vertexArray = GlObject(gl, GlObjectKind::VertexArray, vertexArrayName);
        gl.glBindVertexArray(vertexArray.get());
        gl.glDisable(GL_BLEND);
        gl.glDisable(GL_DEPTH_TEST);
        gl.glDisable(GL_SCISSOR_TEST);
        // The sampler locations are not checked; only params and pictureScale must be present.
        if (!drainErrors() || paramsLocation < 0 || pictureScaleLocation < 0) {
            fail("Unable to create D3D shader params.");
        }
    }

    void ensurePlaneTextures(const DecodedPicture& picture) {
        // Textures are reused only if the first exists and all three planes keep their width and
        // height.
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
        // All three textures are made together, so a change in one plane's size remakes every
        // plane.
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
            // Sizes are recorded only after the plane's texture storage has been created without
            // error.
            planeTextureWidth[plane] = picture.planeWidth[plane];
            planeTextureHeight[plane] = picture.planeHeight[plane];
        }
    }

    void upload(const DecodedPicture& picture) {
        // Rows of 16-bit samples need only 2-byte alignment; SWAP_BYTES is set on big-endian hosts
        // because the samples are little-endian.
        gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 2);
        gl.glPixelStorei(GL_UNPACK_SWAP_BYTES, std::endian::native == std::endian::big ? GL_TRUE : GL_FALSE);
        for (int plane = 0; plane < 3; ++plane) {
            // ROW_LENGTH counts samples, so a stride of 3840 bytes is 1920 samples.
            gl.glPixelStorei(GL_UNPACK_ROW_LENGTH, picture.planeStride[plane] / 2);
            gl.glActiveTexture(GL_TEXTURE0 + plane);
            gl.glBindTexture(GL_TEXTURE_2D, planeTextures[plane].get());
            gl.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, picture.planeWidth[plane], picture.planeHeight[plane],
                               GL_RED_INTEGER, GL_UNSIGNED_SHORT, picture.planes[plane].data());
        }
        // Reset so the row length does not apply to later uploads.
        gl.glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        if (!drainErrors()) {
            fail("Unable to map D3D plane texture.");
        }
    }
};

// The program and textures wait for the first draw; only the context and the entry points exist
// after this.
GlPlaneDrawing::GlPlaneDrawing(SDL_Window* window) : window_(window), gpu_(std::make_unique<Gpu>()) {
    // A context that fails half-way is let go still current from createContext.
    gpu_->createContext(window);
    const auto* name = reinterpret_cast<const char*>(gpu_->gl.glGetString(GL_RENDERER));
    rendererName_ = name != nullptr ? name : "";
    gpu_->drainErrors();
}

GlPlaneDrawing::~GlPlaneDrawing() {
    // gpu_ is destroyed after this body returns, so its GL objects and context go while this
    // window's context is current.
    if (gpu_->context) {
        SDL_GL_MakeCurrent(window_, gpu_->context.get());
    }
}

void GlPlaneDrawing::draw(const DecodedPicture& picture) {
    Gpu& gpu = *gpu_;
    // Another context may be current since the last draw, so this one is made current before any
    // GL call.
    if (SDL_GL_MakeCurrent(window_, gpu.context.get()) != 0) {
        fail(kPlaneDeviceMessage);
    }
    if (!gpu.program) {
        gpu.createProgram();
    }
    gpu.ensurePlaneTextures(picture);
    // Textures are sized and filled before the minimised check, so planes are uploaded even when
    // nothing is drawn.
    gpu.upload(picture);

    int drawableWidth = 0;
    int drawableHeight = 0;
    SDL_GL_GetDrawableSize(window_, &drawableWidth, &drawableHeight);
    if (drawableWidth <= 0 || drawableHeight <= 0) {
        return;  // minimised: nothing to cover
    }
    auto& gl = gpu.gl;
    gl.glUseProgram(gpu.program.get());
    gl.glBindVertexArray(gpu.vertexArray.get());
    gl.glUniform4ui(gpu.paramsLocation, static_cast<GLuint>(picture.width), static_cast<GLuint>(picture.height),
                    chromaModeOf(picture), 0);
    // Picture size over drawable size, e.g. a 1920-wide picture in a 960-wide drawable gives 2.0.
    // The drawable size can differ from the window size, which is why it is read here.
    gl.glUniform2f(gpu.pictureScaleLocation, static_cast<float>(picture.width) / static_cast<float>(drawableWidth),
                   static_cast<float>(picture.height) / static_cast<float>(drawableHeight));
    gl.glViewport(0, 0, drawableWidth, drawableHeight);
    // No clear first: the triangle covers every pixel.
    gl.glDrawArrays(GL_TRIANGLES, 0, 3);
    // Checked before the swap, so a failed draw is never presented.
    if (!gpu.drainErrors()) {
        fail(kPlanePresentMessage);
    }
    SDL_GL_SwapWindow(window_);
}

}  // namespace vexlor::xs
