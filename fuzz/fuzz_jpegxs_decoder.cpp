// Any bytes through the access-unit checks and the decoder: a picture or a clean failure, and the
// vector kernels must agree with the scalar ones on every picture they decode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <stdexcept>

#include "jpegxs/codec/jxs_decoder.h"
#include "jpegxs/codec/jxs_error.h"
#include "jpegxs/jpegxs_checks.h"
#include "platform/cpu_features.h"

namespace {

// Pictures up to 128x128 reach every header, slice and wavelet path the corpus reaches at 1024x1024, and
// what an input costs grows with its picture; larger ones are refused by the decoder itself.
constexpr std::uint64_t kFuzzPixelBound = 1u << 14;

// A decoder built while every vector kernel is withheld: the reference for the fast one.
vexlor::xs::JxsDecoder makeScalarDecoder() {
    const vexlor::xs::CpuFeatureScope scalar(vexlor::xs::CpuFeatureMask{});
    return vexlor::xs::JxsDecoder(vexlor::xs::JxsDecoderSettings{.threadCount = 1, .maxPixels = kFuzzPixelBound});
}

bool decodes(vexlor::xs::JxsDecoder& decoder, std::span<const std::uint8_t> bytes, vexlor::xs::JxsPicture& picture) {
    try {
        decoder.decode(bytes, picture);
        return true;
    } catch (const vexlor::xs::JxsError&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vexlor::xs;
    const std::span<const std::uint8_t> bytes(data, size);
    try {
        checkJpegXsAccessUnit(bytes, nullptr);
    } catch (const std::runtime_error&) {
    }

    static JxsDecoder fast(JxsDecoderSettings{.threadCount = 1, .maxPixels = kFuzzPixelBound});
    static JxsDecoder reference = makeScalarDecoder();
    static JxsPicture fastPicture;
    static JxsPicture referencePicture;
    const bool fastDecoded = decodes(fast, bytes, fastPicture);
    const bool referenceDecoded = decodes(reference, bytes, referencePicture);
    if (fastDecoded != referenceDecoded) {
        std::abort();
    }
    if (fastDecoded) {
        for (std::size_t index = 0; index < fastPicture.info.componentCount; ++index) {
            if (fastPicture.planes[index] != referencePicture.planes[index]) {
                std::abort();
            }
        }
    }
    return 0;
}
