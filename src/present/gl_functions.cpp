/*
 * Resolves the GL entry points through SDL and owns GL object names, deleting each through the
 * entry point for its kind.
 */
#include "present/gl_functions.h"

#include <SDL.h>

#include <utility>

namespace vexlor::xs {

bool GlFunctions::load() {
    bool complete = true;
// Every name is assigned even after one is missing; only the result records the failure.
#define XS_LOAD_GL_FUNCTION(type, name)                          \
    name = reinterpret_cast<type>(SDL_GL_GetProcAddress(#name)); \
    complete = complete && name != nullptr;
    XS_PLANE_RENDERER_GL_FUNCTIONS(XS_LOAD_GL_FUNCTION)
#undef XS_LOAD_GL_FUNCTION
    return complete;
}

void GlContextDelete::operator()(void* context) const { SDL_GL_DeleteContext(context); }

// The source keeps name 0, so its destructor deletes nothing.
GlObject::GlObject(GlObject&& other) noexcept
    : gl_(other.gl_), kind_(other.kind_), name_(std::exchange(other.name_, 0)) {}

GlObject& GlObject::operator=(GlObject&& other) noexcept {
    if (this != &other) {
        // Releases this object's own name before taking the other's.
        reset();
        gl_ = other.gl_;
        kind_ = other.kind_;
        name_ = std::exchange(other.name_, 0);
    }
    return *this;
}

void GlObject::reset() {
    if (name_ == 0) {
        return;
    }
    switch (kind_) {
        case GlObjectKind::Shader: gl_->glDeleteShader(name_); break;
        case GlObjectKind::Program: gl_->glDeleteProgram(name_); break;
        case GlObjectKind::VertexArray: gl_->glDeleteVertexArrays(1, &name_); break;
        case GlObjectKind::Texture: gl_->glDeleteTextures(1, &name_); break;
    }
    name_ = 0;
}

}  // namespace vexlor::xs
