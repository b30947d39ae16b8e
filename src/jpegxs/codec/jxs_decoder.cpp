/*
 * Decodes JPEG XS codestreams into 16-bit little-endian planes in three parallel passes on one
 * worker pool. The passes are: entropy decoding of slices into a shared coefficient store, coarse
 * synthesis per component, then synthesis of output row strips written into the caller's planes.
 * Impl keeps the pool and the kernels chosen once from the CPU features. It also keeps geometry
 * and buffers, which prepareFor rebuilds only when the header bytes before the first slice change,
 * ignoring Lcod. describe turns a main header into sizes, and reserve pre-faults buffers for a
 * worst-case layout of a given size and format.
 */
#include "jpegxs/codec/jxs_decoder.h"

#include <algorithm>

#include "jpegxs/codec/geometry.h"
#include "jpegxs/codec/inverse_wavelet.h"
#include "jpegxs/codec/jxs_error.h"
#include "jpegxs/codec/output_scaling.h"
#include "jpegxs/codec/picture_synthesis.h"
#include "jpegxs/codec/precinct_decoder.h"
#include "platform/cpu_features.h"
#include "platform/worker_pool.h"

namespace vexlor::xs {
namespace {

// Component sizes divide the picture size by the sampling factors with truncation, so a width of
// 1921 at sx = 2 gives 960. byteSize counts two bytes per sample. colourFormat stays 0 unless
// there are three unsuppressed components and the first one is sampled 1x1.
JxsImageInfo describe(const JxsMainHeader& header, std::size_t codestreamBytes) {
    JxsImageInfo info;
    info.width = header.width;
    info.height = header.height;
    info.bitDepth = header.components[0].bitDepth;
    info.componentCount = header.componentCount;
    info.codestreamBytes = codestreamBytes;
    for (std::size_t index = 0; index < header.componentCount; ++index) {
        const JxsComponentInfo& component = header.components[index];
        JxsImageInfo::Component& target = info.components[index];
        target.width = header.width / component.sx;
        target.height = header.height / component.sy;
        target.byteSize = target.width * target.height * 2;
    }
    // Packs sx into the high nibble and sy into the low one, so 0x21 is sx = 2, sy = 1 (horizontal
    // halving) and 0x11 is full resolution.
    const auto sampling = [&](std::size_t index) {
        return header.components[index].sx << 4 | header.components[index].sy;
    };
    if (header.componentCount == 3 && header.suppressedComponents == 0 && sampling(0) == 0x11) {
        if (sampling(1) == 0x21 && sampling(2) == 0x21) {
            info.colourFormat = kJxsColourFormat422;
        } else if (sampling(1) == 0x11 && sampling(2) == 0x11) {
            info.colourFormat = kJxsColourFormat444;
        }
    }
    return info;
}

}  // namespace

JxsImageInfo probeJxsCodestream(std::span<const std::uint8_t> codestream) {
    const JxsMainHeader header = parseJxsMainHeader(codestream);
    return describe(header, jxsCodestreamBytes(codestream, header));
}

struct JxsDecoder::Impl {
    // The pool gets at least one thread even when threadCount is 0. There is one slice state and
    // one scratch per pool thread, picked by the thread index pool.run hands each task, so
    // concurrent tasks never share one.
    explicit Impl(const JxsDecoderSettings& settings)
        : settings(settings),
          pool(std::max(1u, settings.threadCount), settings.threadBudget, "xs-decode"),
          features(cpuFeatures()),
          kernels(&jxsSynthesisKernels(features)),
          entropyKernels(jxsEntropyKernels(features)) {
        sliceStates.resize(pool.threadCount());
        scratches.resize(pool.threadCount());
    }

    JxsImageInfo decode(std::span<const std::uint8_t> codestream, std::span<const JxsPlaneView> planes);

    // Rebuilds geometry and buffers only when the main header (apart from Lcod) changes.
    void prepareFor(std::span<const std::uint8_t> codestream, const JxsMainHeader& header);

    JxsDecoderSettings settings;
    WorkerPool pool;
    CpuFeatureMask features;  // chosen once: every kernel of this instance comes from it
    // The header bytes, with Lcod zeroed, that geometry and buffers were last built for; an empty
    // value forces the next prepareFor to rebuild.
    std::vector<std::uint8_t> preparedHeader;
    JxsGeometry geometry;
    const JxsSynthesisKernels* kernels;
    JxsEntropyKernels entropyKernels;
    JxsCoefficientStore store;
    std::vector<JxsSliceState> sliceStates;
    std::vector<JxsSynthesisScratch> scratches;
    JxsPictureSynthesis synthesis;
};

// The key is every byte before the first slice. When it equals the previous key, the store, slice
// states, scratches and synthesis stay as they are.
void JxsDecoder::Impl::prepareFor(std::span<const std::uint8_t> codestream, const JxsMainHeader& header) {
    std::vector<std::uint8_t> key(codestream.begin(),
                                  codestream.begin() + static_cast<std::ptrdiff_t>(header.firstSliceOffset));
    constexpr std::size_t kLcodOffset = 12;  // SOC 2 + CAP 6 (Lcap 4) + PIH marker and length 4
    // Lcod is zeroed only when the capability field has its 2-byte form and the key reaches past
    // the field. Pictures that differ only in total length then reuse their buffers.
    if (header.capabilityByteCount == 2 && key.size() >= kLcodOffset + 4) {
        std::fill_n(key.begin() + kLcodOffset, 4, 0);
    } else {
        key.clear();  // unusual layouts are never reused
    }
    // An empty key never matches, not even an empty preparedHeader, so unusual layouts rebuild
    // every time.
    if (!key.empty() && key == preparedHeader) {
        return;
    }
    // Cleared before rebuilding, so that if any step below throws, the next call rebuilds instead
    // of matching half-built state.
    preparedHeader.clear();
    geometry = buildJxsGeometry(header);
    store.prepare(geometry);
    std::uint32_t maxWidth = 0;
    for (std::size_t index = 0; index < header.componentCount; ++index) {
        // The widest component sizes every scratch, so any thread can synthesize any component.
        maxWidth = std::max(maxWidth, geometry.components[index].width);
    }
    for (unsigned thread = 0; thread < pool.threadCount(); ++thread) {
        sliceStates[thread].prepare(geometry);
        scratches[thread].prepare(maxWidth);
    }
    const JxsOutputScaling scaling = JxsOutputScaling::fromHeader(header);
    synthesis.prepare(geometry, header.fractionBits, *kernels, scaling, jxsScaleRowKernel(scaling, features));

    // Stored only after every step above has succeeded.
    preparedHeader = std::move(key);
}

JxsImageInfo JxsDecoder::Impl::decode(std::span<const std::uint8_t> codestream, std::span<const JxsPlaneView> planes) {
    const JxsMainHeader header = parseJxsMainHeader(codestream);
    if (header.colourTransform != 0) {
        throw JxsError("JPEG XS colour transforms are not supported by this decoder.");
    }
    // The product is taken in 64 bits, so that even 65535 x 65535 does not wrap past the bound.
    if (settings.maxPixels != 0 && std::uint64_t{header.width} * header.height > settings.maxPixels) {
        throw JxsError("JPEG XS picture exceeds the decoder's pixel bound.");
    }
    // Walk the slices before allocating anything: a few hostile bytes cannot claim a huge picture.
    const JxsSliceMap slices = mapJxsSlices(codestream, header);
    prepareFor(codestream, header);
    // eocOffset + 2 counts the two-byte EOC marker itself.
    const JxsImageInfo info = describe(header, slices.eocOffset + 2);
    if (planes.size() < header.componentCount) {
        throw JxsError("JPEG XS decoder was given fewer output planes than components.");
    }
    // Each row needs two bytes per sample, so a 960-sample chroma component needs a stride of at
    // least 1920 bytes.
    for (std::size_t index = 0; index < header.componentCount; ++index) {
        if (planes[index].data == nullptr ||
            planes[index].strideBytes < std::size_t{info.components[index].width} * 2) {
            throw JxsError("JPEG XS decoder was given an output plane that is too small.");
        }
    }

    const JxsSliceDecoder sliceDecoder(header, geometry, entropyKernels);
    // A slice's bytes run from its offset to the next slice's offset, and the last slice's run to
    // the EOC offset. Each task decodes into the shared store with the slice state of the thread
    // running it.
    pool.run(geometry.sliceCount, [&](std::size_t slice, unsigned thread) {
        const std::size_t begin = slices.sliceOffsets[slice];
        const std::size_t end =
            slice + 1 < slices.sliceOffsets.size() ? slices.sliceOffsets[slice + 1] : slices.eocOffset;
        sliceDecoder.decode(codestream.subspan(begin, end - begin), static_cast<std::uint32_t>(slice), store,
                            sliceStates[thread]);
    });

    // One task per component, each using its thread's scratch.
    pool.run(header.componentCount, [&](std::size_t component, unsigned thread) {
        synthesis.synthesizeCoarse(static_cast<std::uint8_t>(component), store, scratches[thread]);
    });

    // Strips of output rows: a few per thread for balance, none when running alone.
    struct Strip {
        std::uint8_t component;
        std::uint32_t firstRow;
        std::uint32_t endRow;
    };
    std::vector<Strip> strips;
    const unsigned threads = pool.threadCount();
    for (std::uint8_t component = 0; component < header.componentCount; ++component) {
        const std::uint32_t height = geometry.components[component].height;
        std::uint32_t stripRows = height;
        if (threads > 1) {
            // Several strips per thread balance uneven work; the row count is rounded down to an
            // even number and kept at least 32. For example, 1080 rows with 4 threads give 1080 /
            // 16 + 1 = 68 rows, so 16 strips of this component.
            stripRows = std::max<std::uint32_t>(32, (height / (4 * threads) + 1) & ~1u);
        }
        for (std::uint32_t row = 0; row < height; row += stripRows) {
            strips.push_back({component, row, std::min(height, row + stripRows)});
        }
    }
    // One task per strip, across all components together.
    pool.run(strips.size(), [&](std::size_t index, unsigned thread) {
        const Strip& strip = strips[index];
        synthesis.synthesizeRows(strip.component, strip.firstRow, strip.endRow, store, scratches[thread],
                                 planes[strip.component].data, planes[strip.component].strideBytes);
    });
    return info;
}

JxsDecoder::JxsDecoder(const JxsDecoderSettings& settings) : impl_(std::make_unique<Impl>(settings)) {}

JxsDecoder::~JxsDecoder() = default;

unsigned JxsDecoder::threadCount() const { return impl_->pool.threadCount(); }

// The call is ignored for any format other than 4:2:2 or 4:4:4, for an empty size, or for a size
// above the pixel bound.
void JxsDecoder::reserve(std::uint32_t width, std::uint32_t height, std::uint32_t colourFormat) {
    const std::uint64_t pixels = std::uint64_t{width} * height;
    if ((colourFormat != kJxsColourFormat422 && colourFormat != kJxsColourFormat444) || pixels == 0 ||
        (impl_->settings.maxPixels != 0 && pixels > impl_->settings.maxPixels)) {
        return;
    }
    // Bounds over every layout: no component has more than kMaxBands bands, each band row is padded by
    // less than kBandPadding samples and rounding adds less than one row per band; the coarse levels'
    // outputs, each at most half as wide as the level above, add up to less than one component.
    constexpr std::uint64_t kBandPadding = 20;
    constexpr std::uint64_t kMaxBands = 16;
    // Chroma width is halved, with truncation, only for 4:2:2.
    const std::uint64_t chromaWidth = colourFormat == kJxsColourFormat422 ? width / 2 : width;
    std::uint64_t coefficients = 0;
    std::uint64_t coarseOutputs = 0;
    // Luma plus two chroma components. At 1920x1080 4:2:2, coefficients are 2240*1096 +
    // 2*1280*1096 = 5,260,800 and coarse outputs are 1936*1096 + 2*976*1096 = 4,261,248.
    for (const std::uint64_t componentWidth : {std::uint64_t{width}, chromaWidth, chromaWidth}) {
        coefficients += (componentWidth + kBandPadding * kMaxBands) * (height + kMaxBands);
        coarseOutputs += (componentWidth + kMaxBands) * (height + kMaxBands);
    }
    impl_->store.reserve(static_cast<std::size_t>(coefficients));
    impl_->synthesis.reserve(static_cast<std::size_t>(coarseOutputs));
    impl_->preparedHeader.clear();  // the store's bands are placed again by the next picture
}

JxsImageInfo JxsDecoder::decode(std::span<const std::uint8_t> codestream, std::span<const JxsPlaneView> planes) {
    return impl_->decode(codestream, planes);
}

// Probes first so the planes can be sized before decoding; the pixel bound is checked before any
// plane is resized.
void JxsDecoder::decode(std::span<const std::uint8_t> codestream, JxsPicture& picture) {
    const JxsImageInfo info = probeJxsCodestream(codestream);
    if (impl_->settings.maxPixels != 0 && std::uint64_t{info.width} * info.height > impl_->settings.maxPixels) {
        throw JxsError("JPEG XS picture exceeds the decoder's pixel bound.");
    }
    std::array<JxsPlaneView, kJxsMaxComponents> views{};
    for (std::size_t index = 0; index < info.componentCount; ++index) {
        // Planes are tightly packed, with a stride of exactly width * 2 bytes.
        picture.planes[index].resize(info.components[index].byteSize);
        views[index] = {picture.planes[index].data(), std::size_t{info.components[index].width} * 2};
    }
    // Planes beyond the component count are emptied, so a 3-component picture leaves no stale data
    // from an earlier 4-component one.
    for (std::size_t index = info.componentCount; index < kJxsMaxComponents; ++index) {
        picture.planes[index].clear();
    }
    // The info from the full decode, which includes the slice walk, replaces the probed one.
    picture.info = impl_->decode(codestream, std::span(views.data(), info.componentCount));
}

}  // namespace vexlor::xs
