/*
 * Wraps the native JPEG XS codec behind the session decoder. decode() validates the access unit
 * and probes its shape, then points the codec either at freshly sized picture planes or at the
 * session's padded frame buffers. After decoding into them it converts those planes to BGRA with
 * libswscale when asked. Impl owns the codec, the padded frame and a conversion context reused
 * across pictures. reserve() sizes the codec and buffers for an expected shape ahead of the first
 * picture.
 */
#include "jpegxs/jpegxs_decoder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "jpegxs/codec/jxs_decoder.h"
#include "jpegxs/codec/jxs_error.h"
#include "jpegxs/jpegxs_checks.h"
#include "platform/thread_budget.h"

namespace vexlor::xs {
namespace {

// This cap matches the 8192 x 4320 bounds enforced by checkJpegXsAccessUnit.
constexpr std::uint64_t kMaxPixels = 35'389'440;  // 8192 x 4320
constexpr std::size_t kPlaneCount = 3;

// The decoder's own frame when the caller wants no planes: rows padded to whole cache lines.
struct FrameBuffers {
    std::array<LargeBuffer<std::uint8_t>, kPlaneCount> data;
    std::array<std::size_t, kPlaneCount> lineSize{};
};

}  // namespace

struct JpegXsDecoder::Impl {
    // The codec gets the thread count, the pixel cap and the process-wide thread budget. The
    // conversion context starts null, and sws_freeContext does nothing on null.
    explicit Impl(unsigned threads) : codec(JxsDecoderSettings{threads, kMaxPixels, &processThreadBudget()}) {}
    ~Impl() { sws_freeContext(conversion); }

    JxsDecoder codec;
    FrameBuffers frame;
    SwsContext* conversion = nullptr;
};

unsigned jpegXsDecoderThreadCount(unsigned hardwareThreads) {
    // A hardware count of 0 (unknown) falls back to 4; other counts are clamped to 1..8, so 2
    // stays 2 and 16 becomes 8.
    return std::clamp(hardwareThreads == 0 ? 4u : hardwareThreads, 1u, 8u);
}

bool JpegXsDecoder::isAvailable() { return true; }

std::unique_ptr<JpegXsDecoder> JpegXsDecoder::create() {
    const unsigned threads = jpegXsDecoderThreadCount(std::thread::hardware_concurrency());
    return std::unique_ptr<JpegXsDecoder>(new JpegXsDecoder(std::make_unique<Impl>(threads)));
}

JpegXsDecoder::JpegXsDecoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

JpegXsDecoder::~JpegXsDecoder() = default;

void JpegXsDecoder::reserve(std::uint32_t width, std::uint32_t height, const std::string& pixelFormat,
                            JpegXsDecodeOutputs outputs) {
    const bool is422 = pixelFormat == av_get_pix_fmt_name(AV_PIX_FMT_YUV422P10LE);
    const bool is444 = pixelFormat == av_get_pix_fmt_name(AV_PIX_FMT_YUV444P10LE);
    // Unsupported formats and empty or oversized shapes return without reserving anything, so
    // reserve is only a hint and decode still checks every picture.
    if ((!is422 && !is444) || width == 0 || height == 0 || std::uint64_t{width} * height > kMaxPixels) {
        return;
    }
    impl_->codec.reserve(width, height, is422 ? kJxsColourFormat422 : kJxsColourFormat444);
    std::array<LargeBuffer<std::uint8_t>, kPlaneCount> planes;
    for (std::size_t index = 0; index < kPlaneCount; ++index) {
        if (outputs.planes) {
            // Every picture gets planes of its own; these go back to the large-buffer cache, written
            // once, and the first picture takes them from there.
            const std::size_t planeWidth = index > 0 && is422 ? (std::size_t{width} + 1) / 2 : width;
            // The width is rounded up for odd 4:2:2 widths, at two bytes per sample; e.g. width
            // 1921 gives 961 * 2 bytes per chroma row.
            planes[index].resize(planeWidth * 2 * height);
        } else {
            const std::size_t componentWidth = index > 0 && is422 ? width / 2 : width;
            // Rows are rounded up to 64 bytes: 1000 samples take 2000 bytes, padded to 2048.
            // decode computes the same size from the probed component width.
            const std::size_t lineSize = (componentWidth * 2 + 63) / 64 * 64;
            impl_->frame.data[index].resize(lineSize * height);
        }
    }
}

JpegXsDecodeResult JpegXsDecoder::decode(std::span<const std::uint8_t> accessUnit, JpegXsDecodeOutputs outputs,
                                         const VxlfFrameHeader* header) {
    checkJpegXsAccessUnit(accessUnit, header);

    // The checks admit only three-component 4:2:2 and 4:4:4 pictures, so the probe cannot fail here.
    const JxsImageInfo info = probeJxsCodestream(accessUnit);
    const bool is422 = info.colourFormat == kJxsColourFormat422;
    const AVPixelFormat format = is422 ? AV_PIX_FMT_YUV422P10LE : AV_PIX_FMT_YUV444P10LE;

    JpegXsDecodeResult result;
    DecodedPicture& picture = result.picture;
    const auto width = static_cast<std::int32_t>(info.width);
    const auto height = static_cast<std::int32_t>(info.height);

    // Extracted planes are tightly packed rows of exactly the decoder's output, so the codec writes
    // them in place; otherwise it writes the session's own frame.
    std::array<JxsPlaneView, kPlaneCount> views{};
    if (outputs.planes) {
        picture.planeCount = static_cast<std::int32_t>(kPlaneCount);
        for (std::size_t index = 0; index < kPlaneCount; ++index) {
            const std::int32_t planeWidth = index > 0 && is422 ? (width + 1) / 2 : width;
            picture.planeWidth[index] = planeWidth;
            picture.planeHeight[index] = height;
            picture.planeStride[index] = planeWidth * 2;
            picture.planes[index].resize(static_cast<std::size_t>(height) * static_cast<std::size_t>(planeWidth) * 2);
            // Confirms the codec's line for this component fits the tightly packed stride before
            // the codec writes through the view.
            if (info.components[index].width * 2 > static_cast<std::uint32_t>(picture.planeStride[index])) {
                throw std::runtime_error("JPEG XS decoded plane has an invalid line size.");
            }
            views[index] = {picture.planes[index].data(), static_cast<std::size_t>(picture.planeStride[index])};
        }
    } else {
        for (std::size_t index = 0; index < kPlaneCount; ++index) {
            const std::size_t lineSize = (std::size_t{info.components[index].width} * 2 + 63) / 64 * 64;
            impl_->frame.lineSize[index] = lineSize;
            // The frame buffers are resized for each picture, and lineSize records the padded
            // stride used for the codec and the conversion.
            impl_->frame.data[index].resize(lineSize * info.height);
            views[index] = {impl_->frame.data[index].data(), lineSize};
        }
    }

    try {
        // Only JxsError is rewrapped with the packet prefix; other exceptions propagate unchanged.
        impl_->codec.decode(accessUnit, views);
    } catch (const JxsError& error) {
        throw std::runtime_error(std::string("JPEG XS decoder rejected packet: ") + error.what());
    }

    result.frameCount = 1;
    picture.width = width;
    picture.height = height;
    const char* name = av_get_pix_fmt_name(format);
    picture.pixelFormat = name != nullptr ? name : "unknown";

    if (outputs.bgra) {
        // sws_getCachedContext keeps the existing context when sizes, formats and flags are
        // unchanged, and otherwise replaces it. Consecutive pictures of one shape therefore share
        // a context.
        impl_->conversion = sws_getCachedContext(impl_->conversion, width, height, format, width, height,
                                                 AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (impl_->conversion == nullptr) {
            throw std::runtime_error("Unable to create JPEG XS BGRA conversion context.");
        }
        picture.bgraStride = width * 4;
        picture.bgra.assign(static_cast<std::size_t>(height) * static_cast<std::size_t>(picture.bgraStride), 0);
        // The sources are whichever buffers the codec wrote, packed or padded, each with its own
        // stride. The BGRA output is one packed plane of width * 4 bytes per row.
        const std::uint8_t* sources[4] = {views[0].data, views[1].data, views[2].data, nullptr};
        const int sourceStrides[4] = {static_cast<int>(views[0].strideBytes), static_cast<int>(views[1].strideBytes),
                                      static_cast<int>(views[2].strideBytes), 0};
        std::uint8_t* destinations[4] = {picture.bgra.data(), nullptr, nullptr, nullptr};
        const int destinationStrides[4] = {picture.bgraStride, 0, 0, 0};
        const int rows =
            sws_scale(impl_->conversion, sources, sourceStrides, 0, height, destinations, destinationStrides);
        // sws_scale returns the number of output rows written, and anything short of the full
        // height is treated as failure.
        if (rows != height) {
            throw std::runtime_error("JPEG XS BGRA conversion did not produce a complete frame.");
        }
    }
    return result;
}

}  // namespace vexlor::xs
