// Any bytes through the access-unit checks and the decoder: a picture or a clean failure, and every vector tier
// this CPU runs must agree with the scalar kernels on every picture they decode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

#include "jpegxs/codec/jxs_decoder.h"
#include "jpegxs/codec/jxs_error.h"
#include "jpegxs/jpegxs_checks.h"
#include "platform/cpu_features.h"

namespace {

// Pictures up to 128x128 reach every header, slice and wavelet path the corpus reaches at 1024x1024, and
// what an input costs grows with its picture; larger ones are refused by the decoder itself.
constexpr std::uint64_t kFuzzPixelBound = 1u << 14;

// One decoder per kernel tier of this CPU, each built while the wider tiers are withheld; the scalar one last.
std::vector<std::unique_ptr<vexlor::xs::JxsDecoder>> makeTierDecoders() {
    std::vector<std::unique_ptr<vexlor::xs::JxsDecoder>> decoders;
    for (const vexlor::xs::CpuFeatureTier& tier : vexlor::xs::cpuFeatureTiers()) {
        const vexlor::xs::CpuFeatureScope scope(tier.features);
        decoders.push_back(std::make_unique<vexlor::xs::JxsDecoder>(
            vexlor::xs::JxsDecoderSettings{.threadCount = 1, .maxPixels = kFuzzPixelBound}));
    }
    return decoders;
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

    static const std::vector<std::unique_ptr<JxsDecoder>> decoders = makeTierDecoders();
    static JxsPicture fastPicture;
    static JxsPicture referencePicture;
    const bool referenceDecoded = decodes(*decoders.back(), bytes, referencePicture);
    for (std::size_t tier = 0; tier + 1 < decoders.size(); ++tier) {
        const bool fastDecoded = decodes(*decoders[tier], bytes, fastPicture);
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
    }
    return 0;
}
