#pragma once

#include <memory>

struct SDL_Window;

namespace vexlor::xs {

// Destroys the SDL window it owns.
struct SdlWindowDestroy {
    void operator()(SDL_Window* window) const;
};

using SdlWindowPtr = std::unique_ptr<SDL_Window, SdlWindowDestroy>;

// Gives the renderer's X11 window its WM_CLASS; call it before the window is mapped. Windows of
// other video drivers have no class and succeed unchanged. False when the class could not be set.
bool setPlaneRendererWindowClass(SDL_Window* window, const char* className);

// Under the address sanitizer, keeps the GL driver that a context loaded in the process until it ends:
// a driver unloaded with the last window leaves what it never freed without a module, and no leak
// suppression can name that. Does nothing in other builds.
void keepGraphicsDriverLoaded();

}  // namespace vexlor::xs
