/*
 * Sets the X11 class hint of an SDL window through SDL's window-manager info and, in
 * address-sanitizer builds, pins every loaded DRI driver in the process.
 */
#include "platform/linux/plane_renderer_window.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xutil.h>

#if defined(__SANITIZE_ADDRESS__)
#include <dlfcn.h>
#include <link.h>

#include <string_view>
#endif

namespace vexlor::xs {

void SdlWindowDestroy::operator()(SDL_Window* window) const { SDL_DestroyWindow(window); }

bool setPlaneRendererWindowClass(SDL_Window* window, const char* className) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    // SDL fills the info only when the version stamped into it matches the library; otherwise no
    // class can be set.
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

#if defined(__SANITIZE_ADDRESS__)
void keepGraphicsDriverLoaded() {
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void*) {
            const std::string_view name = info->dlpi_name != nullptr ? info->dlpi_name : "";
            if (name.ends_with("_dri.so")) {
                // RTLD_NOLOAD only takes a driver that is already loaded and adds a reference;
                // RTLD_NODELETE keeps it mapped after its last close.
                dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
            }
            // Returning zero lets dl_iterate_phdr go on through every loaded module.
            return 0;
        },
        nullptr);
}
#else
void keepGraphicsDriverLoaded() {}
#endif

}  // namespace vexlor::xs
