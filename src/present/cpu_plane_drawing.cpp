/*
 * Draws decoded pictures into an X11 window image on the CPU with nearest-sample scaling, then
 * puts the image on the window. Each draw maps window rows and columns to picture samples, splits
 * the window rows into tasks on the worker pool, converts picture rows with the chosen pixel
 * kernel and copies pixels by column when the widths differ. The window image is remade whenever
 * the window size changes.
 */
#include "present/cpu_plane_drawing.h"

#include <SDL.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "platform/failure.h"
#include "platform/thread_budget.h"

namespace vexlor::xs {

// pool_ is declared before stretchRows_, so its thread count is known when one row buffer per
// thread is made. A reported concurrency of 0 still gives one thread.
CpuPlaneDrawing::CpuPlaneDrawing(SDL_Window* window)
    : window_(window),
      kernels_(&planePixelKernels(cpuFeatures())),
      pool_(std::clamp(std::thread::hardware_concurrency(), 1u, 4u), &processThreadBudget(), "xs-present"),
      stretchRows_(pool_.threadCount()) {}

CpuPlaneDrawing::~CpuPlaneDrawing() = default;

std::vector<std::uint32_t> CpuPlaneDrawing::nearestSamples(std::int32_t windowSize, std::int32_t pictureSize) {
    // The program's float arithmetic: pixel centre times the picture-to-window scale, truncated, and
    // clamped to the last sample. Equal sizes map every pixel to itself.
    const float scale = static_cast<float>(pictureSize) / static_cast<float>(windowSize);
    // For example, window 4 and picture 2 give scale 0.5; the centres 0.5, 1.5, 2.5 and 3.5 give
    // 0, 0, 1 and 1. The clamp keeps a product that rounds up to pictureSize on the last sample.
    const auto last = static_cast<std::uint32_t>(pictureSize - 1);
    std::vector<std::uint32_t> samples(static_cast<std::size_t>(windowSize));
    for (std::int32_t pixel = 0; pixel < windowSize; ++pixel) {
        const float centre = static_cast<float>(pixel) + 0.5F;
        samples[static_cast<std::size_t>(pixel)] = std::min(static_cast<std::uint32_t>(centre * scale), last);
    }
    return samples;
}

void CpuPlaneDrawing::draw(const DecodedPicture& picture) {
    int windowWidth = 0;
    int windowHeight = 0;
    SDL_GetWindowSize(window_, &windowWidth, &windowHeight);
    if (windowWidth <= 0 || windowHeight <= 0) {
        return;  // minimised: nothing to cover
    }
    // The old image is dropped before the new one is created, so the two never exist at once.
    if (!image_ || image_->width() != windowWidth || image_->height() != windowHeight) {
        image_.reset();
        image_ = X11WindowImage::create(window_, windowWidth, windowHeight);
        if (!image_) {
            fail(kPlaneDeviceMessage);
        }
    }
    const std::vector<std::uint32_t> rows = nearestSamples(windowHeight, picture.height);
    const bool sameWidth = windowWidth == picture.width;
    const std::vector<std::uint32_t> columns =
        sameWidth ? std::vector<std::uint32_t>{} : nearestSamples(windowWidth, picture.width);
    // Only this format halves chroma; every other format reads one chroma sample per pixel.
    const bool halfChroma = picture.pixelFormat == "yuv422p10le";
    std::uint8_t* const pixels = image_->pixels();
    const std::size_t stride = image_->strideBytes();
    const WindowPixelLayout layout = image_->layout();

    const auto pictureRow = [&](std::uint32_t row, std::uint8_t* out) {
        PlanePixelRow pixelRow;
        pixelRow.luma = picture.planes[0].data() + std::size_t{row} * static_cast<std::size_t>(picture.planeStride[0]);
        pixelRow.blue = picture.planes[1].data() + std::size_t{row} * static_cast<std::size_t>(picture.planeStride[1]);
        pixelRow.red = picture.planes[2].data() + std::size_t{row} * static_cast<std::size_t>(picture.planeStride[2]);
        pixelRow.width = static_cast<std::uint32_t>(picture.width);
        pixelRow.halfChroma = halfChroma;
        pixelRow.layout = layout;
        pixelRow.pixels = out;
        kernels_->convertRow(pixelRow);
    };
    const auto height = static_cast<std::size_t>(windowHeight);
    // At most four tasks per thread and never more tasks than rows. For example, height 10 with 4
    // tasks gives rows 0-2, 2-5, 5-7 and 7-10.
    const std::size_t tasks = std::min<std::size_t>(height, std::size_t{pool_.threadCount()} * 4);
    pool_.run(tasks, [&](std::size_t task, unsigned thread) {
        const std::size_t firstRow = height * task / tasks;
        const std::size_t endRow = height * (task + 1) / tasks;
        // With equal widths the kernel writes straight into the window row, and only rows are
        // remapped.
        if (sameWidth) {
            for (std::size_t row = firstRow; row < endRow; ++row) {
                pictureRow(rows[row], pixels + row * stride);
            }
            return;
        }
        // Another width: each picture row once into this thread's row, then its pixels by column; a
        // window pixel takes its sample's result, so the result is exact.
        std::vector<std::uint8_t>& converted = stretchRows_[thread];
        converted.resize(static_cast<std::size_t>(picture.width) * 4);
        // A sentinel no sample index reaches, so the first row of each task always converts.
        std::uint32_t convertedRow = UINT32_MAX;
        for (std::size_t row = firstRow; row < endRow; ++row) {
            // rows never decreases, so window rows that share a picture row convert it once.
            if (rows[row] != convertedRow) {
                convertedRow = rows[row];
                pictureRow(convertedRow, converted.data());
            }
            std::uint8_t* out = pixels + row * stride;
            for (std::size_t column = 0; column < columns.size(); ++column) {
                std::memcpy(out + column * 4, converted.data() + std::size_t{columns[column]} * 4, 4);
            }
        }
    });
    // put runs only after pool_.run has finished every task.
    if (!image_->put()) {
        fail(kPlanePresentMessage);
    }
}

}  // namespace vexlor::xs
