#include "platform/linux/plane_renderer_window.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xutil.h>

namespace vexlor::xs {

void SdlWindowDestroy::operator()(SDL_Window* window) const { SDL_DestroyWindow(window); }

bool setPlaneRendererWindowClass(SDL_Window* window, const char* className) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE) {
        return false;
    }
    if (info.subsystem != SDL_SYSWM_X11) {
        return true;
    }
    // Xlib takes non-const strings but only reads them.
    XClassHint hint;
    hint.res_name = const_cast<char*>(className);
    hint.res_class = const_cast<char*>(className);
    XSetClassHint(info.info.x11.display, info.info.x11.window, &hint);
    return true;
}

}  // namespace vexlor::xs
