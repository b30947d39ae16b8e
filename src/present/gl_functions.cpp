#include "present/gl_functions.h"

#include <SDL.h>

namespace vexlor::xs {

bool GlFunctions::load() {
    bool complete = true;
#define XS_LOAD_GL_FUNCTION(type, name)                          \
    name = reinterpret_cast<type>(SDL_GL_GetProcAddress(#name)); \
    complete = complete && name != nullptr;
    XS_PLANE_RENDERER_GL_FUNCTIONS(XS_LOAD_GL_FUNCTION)
#undef XS_LOAD_GL_FUNCTION
    return complete;
}

}  // namespace vexlor::xs
