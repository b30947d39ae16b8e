#pragma once

struct SDL_Window;

namespace vexlor::xs {

// Gives the renderer's X11 window its WM_CLASS; call it before the window is mapped. Windows of
// other video drivers have no class and succeed unchanged. False when the class could not be set.
bool setPlaneRendererWindowClass(SDL_Window* window, const char* className);

}  // namespace vexlor::xs
