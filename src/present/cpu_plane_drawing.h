#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/linux/x11_window_image.h"
#include "platform/worker_pool.h"
#include "present/cpu_pixel_program.h"
#include "present/plane_drawing.h"

struct SDL_Window;

namespace vexlor::xs {

// The pixel program on the CPU: every window pixel computed from its picture sample with the program's
// arithmetic, straight into the window's own pixel format, then put on the window through memory shared
// with the X server. Rows are split over the drawing's own worker threads ("xs-present"), drawn from the
// process's thread budget.
class CpuPlaneDrawing final : public PlaneDrawing {
public:
    explicit CpuPlaneDrawing(SDL_Window* window);
    ~CpuPlaneDrawing() override;
    CpuPlaneDrawing(const CpuPlaneDrawing&) = delete;
    CpuPlaneDrawing& operator=(const CpuPlaneDrawing&) = delete;

    const char* kernelName() const { return kernels_->name; }
    unsigned threadCount() const { return pool_.threadCount(); }

    void draw(const DecodedPicture& picture) override;

private:
    // Window pixel -> picture sample along one axis, as the program maps a pixel centre.
    static std::vector<std::uint32_t> nearestSamples(std::int32_t windowSize, std::int32_t pictureSize);

    SDL_Window* window_;
    const PlanePixelKernels* kernels_;
    WorkerPool pool_;
    std::unique_ptr<X11WindowImage> image_;
    std::vector<std::vector<std::uint8_t>> stretchRows_;  // per thread: one converted picture row
};

}  // namespace vexlor::xs
