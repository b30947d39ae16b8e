#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "present/plane_drawing.h"

struct SDL_Window;

namespace vexlor::xs {

// True when an OpenGL renderer string names one of Mesa's software rasterisers (llvmpipe, softpipe,
// swrast, whose string is "Software Rasterizer"): drawing there costs far more CPU than the CPU twin.
bool isSoftwareRasteriser(std::string_view glRenderer);

// The pixel program in OpenGL 3.3 core: three R16UI textures and one full-window triangle. The context is
// made with the drawing, the program at its first draw.
class GlPlaneDrawing final : public PlaneDrawing {
public:
    // Makes and loads a context on the window (which must have been made for OpenGL); the device message
    // when that fails.
    explicit GlPlaneDrawing(SDL_Window* window);
    // Makes its context current to let its objects go, then the context.
    ~GlPlaneDrawing() override;
    GlPlaneDrawing(const GlPlaneDrawing&) = delete;
    GlPlaneDrawing& operator=(const GlPlaneDrawing&) = delete;

    // The context's GL_RENDERER string.
    const std::string& rendererName() const { return rendererName_; }

    void draw(const DecodedPicture& picture) override;

private:
    struct Gpu;

    SDL_Window* window_;
    std::string rendererName_;
    std::unique_ptr<Gpu> gpu_;
};

}  // namespace vexlor::xs
