#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "jpegxs/codec/codestream_header.h"
#include "platform/large_buffer.h"

namespace vexlor::xs {

class ThreadBudget;

// What a codestream holds, found from its main header and its slice lengths alone.
struct JxsImageInfo {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t bitDepth = 0;
    std::uint32_t colourFormat = 0;  // 3 = planar 4:2:2, 4 = planar 4:4:4, 0 = any other layout
    std::uint8_t componentCount = 0;
    struct Component {
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        std::uint32_t byteSize = 0;  // width * height * 2 (16-bit samples)
    };
    std::array<Component, kJxsMaxComponents> components{};
    std::size_t codestreamBytes = 0;  // SOC through EOC
};

inline constexpr std::uint32_t kJxsColourFormat422 = 3;
inline constexpr std::uint32_t kJxsColourFormat444 = 4;

// The single-frame size query: validates the main header and walks the slices to EOC, without
// allocating. `codestream` may continue past the EOC (a stream of pictures).
JxsImageInfo probeJxsCodestream(std::span<const std::uint8_t> codestream);

// Caller-owned output memory for one component: rows of 16-bit little-endian samples.
struct JxsPlaneView {
    std::uint8_t* data = nullptr;
    std::size_t strideBytes = 0;
};

// A decoded picture in memory the codec owns: tightly packed planes, one per component.
struct JxsPicture {
    JxsImageInfo info;
    std::array<LargeBuffer<std::uint8_t>, kJxsMaxComponents> planes;
};

struct JxsDecoderSettings {
    unsigned threadCount = 1;     // threads the decoder may use, the caller's included
    std::uint64_t maxPixels = 0;  // pictures larger than this are refused; 0 = no bound
    // When set, the threads beyond the caller's are drawn from it (fewer when it runs short).
    ThreadBudget* threadBudget = nullptr;
};

// One decoder instance: owns its worker threads and its buffers, which it keeps between pictures of
// the same shape. Its kernels are the fastest cpuFeatures() allows when it is built. Not for
// concurrent use; separate instances share nothing.
class JxsDecoder {
public:
    explicit JxsDecoder(const JxsDecoderSettings& settings = {});
    ~JxsDecoder();
    JxsDecoder(const JxsDecoder&) = delete;
    JxsDecoder& operator=(const JxsDecoder&) = delete;

    // Decodes the codestream at the start of `codestream` into one view per component; each view must
    // hold the component's rows as probeJxsCodestream reports them. Throws JxsError on any malformed or
    // unsupported input (colour transforms are not supported).
    JxsImageInfo decode(std::span<const std::uint8_t> codestream, std::span<const JxsPlaneView> planes);
    // The same into planes it sizes itself.
    void decode(std::span<const std::uint8_t> codestream, JxsPicture& picture);

    // Faults in the memory of a picture of this size and colour format (kJxsColourFormat422 or 444),
    // whatever its wavelet and slice layout, so that a live stream's first picture decodes as fast as
    // the ones after it. Any other format or size is ignored.
    void reserve(std::uint32_t width, std::uint32_t height, std::uint32_t colourFormat);

    unsigned threadCount() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vexlor::xs
