#pragma once

#include <GL/glcorearb.h>

#include <memory>

namespace vexlor::xs {

// The OpenGL 3.3 core entry points the plane renderer calls, resolved through SDL for the current
// context rather than linked, so no extension loader is needed.
#define XS_PLANE_RENDERER_GL_FUNCTIONS(X)                \
    X(PFNGLACTIVETEXTUREPROC, glActiveTexture)           \
    X(PFNGLATTACHSHADERPROC, glAttachShader)             \
    X(PFNGLBINDTEXTUREPROC, glBindTexture)               \
    X(PFNGLBINDVERTEXARRAYPROC, glBindVertexArray)       \
    X(PFNGLCOMPILESHADERPROC, glCompileShader)           \
    X(PFNGLCREATEPROGRAMPROC, glCreateProgram)           \
    X(PFNGLCREATESHADERPROC, glCreateShader)             \
    X(PFNGLDELETEPROGRAMPROC, glDeleteProgram)           \
    X(PFNGLDELETESHADERPROC, glDeleteShader)             \
    X(PFNGLDELETETEXTURESPROC, glDeleteTextures)         \
    X(PFNGLDELETEVERTEXARRAYSPROC, glDeleteVertexArrays) \
    X(PFNGLDISABLEPROC, glDisable)                       \
    X(PFNGLDRAWARRAYSPROC, glDrawArrays)                 \
    X(PFNGLGENTEXTURESPROC, glGenTextures)               \
    X(PFNGLGENVERTEXARRAYSPROC, glGenVertexArrays)       \
    X(PFNGLGETERRORPROC, glGetError)                     \
    X(PFNGLGETPROGRAMINFOLOGPROC, glGetProgramInfoLog)   \
    X(PFNGLGETPROGRAMIVPROC, glGetProgramiv)             \
    X(PFNGLGETSHADERINFOLOGPROC, glGetShaderInfoLog)     \
    X(PFNGLGETSHADERIVPROC, glGetShaderiv)               \
    X(PFNGLGETSTRINGPROC, glGetString)                   \
    X(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation) \
    X(PFNGLLINKPROGRAMPROC, glLinkProgram)               \
    X(PFNGLPIXELSTOREIPROC, glPixelStorei)               \
    X(PFNGLSHADERSOURCEPROC, glShaderSource)             \
    X(PFNGLTEXIMAGE2DPROC, glTexImage2D)                 \
    X(PFNGLTEXPARAMETERIPROC, glTexParameteri)           \
    X(PFNGLTEXSUBIMAGE2DPROC, glTexSubImage2D)           \
    X(PFNGLUNIFORM1IPROC, glUniform1i)                   \
    X(PFNGLUNIFORM2FPROC, glUniform2f)                   \
    X(PFNGLUNIFORM4UIPROC, glUniform4ui)                 \
    X(PFNGLUSEPROGRAMPROC, glUseProgram)                 \
    X(PFNGLVIEWPORTPROC, glViewport)

struct GlFunctions {
#define XS_DECLARE_GL_FUNCTION(type, name) type name = nullptr;
    XS_PLANE_RENDERER_GL_FUNCTIONS(XS_DECLARE_GL_FUNCTION)
#undef XS_DECLARE_GL_FUNCTION

    // Resolves every entry point for the current context; false when any is missing.
    bool load();
};

// Deletes the SDL OpenGL context it owns (an SDL_GLContext).
struct GlContextDelete {
    void operator()(void* context) const;
};

using GlContextPtr = std::unique_ptr<void, GlContextDelete>;

enum class GlObjectKind { Shader, Program, VertexArray, Texture };

// One GL object name, deleted by the entry point of its kind when the owner lets it go; name 0 owns
// nothing. Its context must still exist and be current then, and its GlFunctions must outlive it.
class GlObject {
public:
    GlObject() = default;
    GlObject(const GlFunctions& gl, GlObjectKind kind, GLuint name) : gl_(&gl), kind_(kind), name_(name) {}
    GlObject(GlObject&& other) noexcept;
    GlObject& operator=(GlObject&& other) noexcept;
    GlObject(const GlObject&) = delete;
    GlObject& operator=(const GlObject&) = delete;
    ~GlObject() { reset(); }

    GLuint get() const { return name_; }
    explicit operator bool() const { return name_ != 0; }
    void reset();

private:
    const GlFunctions* gl_ = nullptr;
    GlObjectKind kind_ = GlObjectKind::Shader;
    GLuint name_ = 0;
};

}  // namespace vexlor::xs
