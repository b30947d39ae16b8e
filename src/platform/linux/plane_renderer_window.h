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

}  // namespace vexlor::xs
