#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/cpu_features.h"
#include "platform/large_buffer.h"
#include "platform/worker_pool.h"

namespace vexlor::xs {

// A 10-bit 4:2:2 picture the capture path can carry: an even width within 8192, a height within 4320,
// and its planes (4 bytes a pixel) within 64 MiB.
bool isBoundedPictureShape(std::uint32_t width, std::uint32_t height);

// A capture of sourceWidth x sourceHeight that the conversion can bring to width x height: both even
// widths within 8192 x 4320 and 64 MiB of RGBA, downscaled by at most 4 per axis, never upscaled,
// with the same aspect ratio exactly.
bool isExactCaptureShape(std::uint32_t sourceWidth, std::uint32_t sourceHeight, std::uint32_t width,
                         std::uint32_t height);

// One row of 32-bit screen pixels converted at its own size: each channel's level is looked up in
// `encoded` (its BT.709-encoded value), and every pair of pixels gives two luma samples and one chroma pair.
struct PackedColorRow {
    const std::uint8_t* pixels = nullptr;
    std::uint32_t width = 0;  // even
    unsigned redShift = 16, greenShift = 8, blueShift = 0;
    std::uint32_t levelMask = 0xFF;
    const float* encoded = nullptr;  // levelMask + 1 entries
    std::uint8_t* luma = nullptr;    // width 16-bit little-endian samples
    std::uint8_t* blue = nullptr;    // width / 2 samples
    std::uint8_t* red = nullptr;     // width / 2 samples
};

// Linear light of every level of an sRGB-encoded channel of `bits` bits, decoded exactly: how the screen's
// own pixels are read.
std::vector<float> srgbDecodeTable(unsigned bits);

// The conversion's row kernels, in a scalar form and a vector form that needs kCaptureColorVectorFeatures;
// both give the same bits.
struct CaptureColorKernels {
    // True when every one of `count` RGBA texels is opaque, finite and within [0, 1].
    bool (*validTexels)(const float* rgba, std::size_t count);
    // False when a sample falls outside its legal range.
    bool (*convertPackedRow)(const PackedColorRow& row);
};
inline constexpr CpuFeatureMask kCaptureColorVectorFeatures{CpuFeature::avx2};
// The fastest forms `features` allows.
const CaptureColorKernels& captureColorKernels(CpuFeatureMask features);

// The capture's colour conversion, done on the CPU: one captured desktop image, as linear-light RGBA
// floats or as the screen's own 32-bit pixels, into the ten-bit 4:2:2 BT.709 limited-range planes the
// encoder takes (Y, then Cb, then Cr; 16-bit little-endian samples), optionally downscaled by an exact
// area average of up to 4x per axis. It refuses rather than clips: every texel must be opaque, finite
// and within [0, 1]. Rows are split over the conversion's own worker threads, drawn from the process's
// thread budget. The class keeps the name the capture session knows it by, where a GPU does this work.
// One frame at a time.
class CaptureGpuColor {
public:
    CaptureGpuColor(std::uint32_t sourceWidth, std::uint32_t sourceHeight, std::uint32_t width, std::uint32_t height);
    ~CaptureGpuColor();
    CaptureGpuColor(const CaptureGpuColor&) = delete;
    CaptureGpuColor& operator=(const CaptureGpuColor&) = delete;

    // `rgba` holds sourceWidth x sourceHeight texels, four floats each, row by row.
    LargeBuffer<std::uint8_t> convertFrame(std::span<const float> rgba);

    // A captured image as the screen holds it: opaque 32-bit pixels whose channels are levels of the
    // display's transfer function, `decode` giving each level's linear light (2^bits entries).
    struct PackedImage {
        const std::uint8_t* pixels = nullptr;
        std::size_t strideBytes = 0;
        unsigned redShift = 16;
        unsigned greenShift = 8;
        unsigned blueShift = 0;
        unsigned bits = 8;
        std::span<const float> decode;
    };
    // The same conversion, decoding each texel as it is read rather than through a float copy of the
    // whole image; every texel is valid exactly when every entry of `decode` is.
    LargeBuffer<std::uint8_t> convertFrame(const PackedImage& image);

private:
    class TransferCache;
    struct Tap {
        std::uint32_t source = 0;
        float weight = 0.0F;
    };
    // The source cells one output column (or row) averages, with their exact weights.
    static std::vector<std::vector<Tap>> areaTaps(std::uint32_t sourceSize, std::uint32_t size);
    // Output rows [firstRow, endRow), reading linear texels through texelAt(row, column, rgb); false
    // when a sample falls outside its legal range.
    template <typename TexelAt>
    bool convertRows(const TexelAt& texelAt, std::uint32_t firstRow, std::uint32_t endRow, TransferCache& transfer,
                     std::uint8_t* planes) const;
    // Packed pixels at their own size: a table of each level's encoded value and a row kernel.
    LargeBuffer<std::uint8_t> convertPackedAtOwnSize(const PackedImage& image, bool valid);
    // Splits the output rows over the threads; check(task, firstSourceRow, endSourceRow) validates.
    template <typename TexelAt, typename Check>
    LargeBuffer<std::uint8_t> convertAll(const TexelAt& texelAt, const Check& check);

    std::uint32_t sourceWidth_;
    std::uint32_t sourceHeight_;
    std::uint32_t width_;
    std::uint32_t height_;
    std::vector<std::vector<Tap>> columnTaps_;
    std::vector<std::vector<Tap>> rowTaps_;
    const CaptureColorKernels* kernels_;
    WorkerPool pool_;                    // the conversion's own threads, the caller's included
    std::vector<TransferCache> caches_;  // one per thread
};

}  // namespace vexlor::xs
