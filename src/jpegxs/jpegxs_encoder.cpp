#include "jpegxs/jpegxs_encoder.h"

#include "jpegxs/codec/picture_encoder.h"
#include "platform/large_buffer.h"
#include "platform/thread_budget.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

namespace vexlor::xs {
namespace {

constexpr std::uint64_t kMaxPtsNs = 604'801'000'000'000;  // 7 days and 1 s
constexpr std::uint64_t kMaxAccessUnitBytes = 33'554'432;

bool profileIsValid(std::uint32_t width, std::uint32_t height, std::uint32_t fpsNumerator, std::uint32_t fpsDenominator,
                    std::uint64_t bitRate) {
    return width >= 2 && width <= 8192 && width % 2 == 0 && height >= 1 && height <= 4320 && fpsNumerator >= 1 &&
           fpsNumerator <= 120'000 && fpsDenominator >= 1 && fpsDenominator <= 10'000 && bitRate >= 1 &&
           bitRate <= 1'000'000'000;
}

// Every sample must fit its 10 bits; OR-ing 64-bit words checks four samples at a time.
bool samplesFitTenBits(std::span<const std::uint8_t> planes) {
    std::uint64_t seen = 0;
    std::size_t i = 0;
    for (; i + 8 <= planes.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, planes.data() + i, 8);
        seen |= word;
    }
    for (; i + 2 <= planes.size(); i += 2) {
        seen |= static_cast<std::uint64_t>(planes[i]) | std::uint64_t{planes[i + 1]} << 8;
    }
    return (seen & 0xfc00fc00fc00fc00ULL) == 0;
}

}  // namespace

unsigned jpegXsEncoderThreadCount(unsigned hardwareThreads) {
    return std::clamp(hardwareThreads == 0 ? 4u : hardwareThreads, 1u, 8u);
}

std::unique_ptr<JpegXsEncoder> JpegXsEncoder::create(std::uint32_t width, std::uint32_t height,
                                                     std::uint32_t fpsNumerator, std::uint32_t fpsDenominator,
                                                     std::uint64_t bitRate) {
    if (!profileIsValid(width, height, fpsNumerator, fpsDenominator, bitRate)) {
        throw std::runtime_error("Invalid native JPEG XS encoding profile.");
    }
    JxsEncoderSettings settings;
    settings.width = width;
    settings.height = height;
    settings.codestreamBytes = jxsCodestreamBytesForBitRate(bitRate, fpsNumerator, fpsDenominator);
    settings.threadCount = jpegXsEncoderThreadCount(std::thread::hardware_concurrency());
    settings.threadBudget = &processThreadBudget();
    // A live stream codes its slices in parallel into places fixed in advance, whatever the picture size.
    settings.rateAllocation = JxsRateAllocation::fixedSlices;
    // Five horizontal and two vertical levels unless the picture is too small to have every band.
    const auto [horizontalLevels, verticalLevels] = jxsLargestDecomposition(width, height, JxsChroma::yuv422);
    if (horizontalLevels == 0) {
        throw std::runtime_error(
            "Cannot initialize native JPEG XS encoding: the picture is too small for any wavelet decomposition");
    }
    settings.horizontalLevels = horizontalLevels;
    settings.verticalLevels = verticalLevels;
    try {
        auto codec = std::make_unique<JxsPictureEncoder>(settings);
        std::unique_ptr<JpegXsEncoder> encoder(new JpegXsEncoder(width, height, std::move(codec)));
        // The first picture sets up the codec's working memory and threads (tens of milliseconds at 1080p
        // on a virtual machine); done here, a live stream's first picture costs what the others do.
        LargeBuffer<std::uint8_t> grey(std::size_t{width} * height * 4);
        for (std::size_t sample = 0; sample < grey.size() / 2; ++sample) {
            grey[2 * sample + 1] = 2;  // 512
        }
        static_cast<void>(encoder->encode(grey, 0));
        return encoder;
    } catch (const std::bad_alloc&) {
        throw std::runtime_error("Cannot allocate owned JPEG XS encoding buffers.");
    } catch (const std::invalid_argument& error) {
        throw std::runtime_error(std::string("Cannot initialize native JPEG XS encoding: ") + error.what());
    }
}

JpegXsEncoder::JpegXsEncoder(std::uint32_t width, std::uint32_t height, std::unique_ptr<JxsPictureEncoder> codec)
    : width_(width), height_(height), codec_(std::move(codec)) {}

JpegXsEncoder::~JpegXsEncoder() = default;

std::uint64_t JpegXsEncoder::accessUnitBytes() const { return codec_->codestreamBytes(); }

unsigned JpegXsEncoder::threadCount() const { return codec_->threadCount(); }

std::vector<std::uint8_t> JpegXsEncoder::encode(std::span<const std::uint8_t> planes, std::uint64_t ptsNs) {
    if (planes.size() != std::size_t{width_} * height_ * 4 || ptsNs > kMaxPtsNs) {
        throw std::runtime_error("Native ten-bit input size or timestamp is invalid.");
    }
    if (!samplesFitTenBits(planes)) {
        throw std::runtime_error("Native capture contains a sample outside its declared ten-bit representation.");
    }
    // The planes are read in place: no copy into an intermediate frame.
    const JxsPictureInput input = jxsPackedPicture(planes.data(), width_, height_, JxsChroma::yuv422);

    const std::uint64_t bytes = codec_->codestreamBytes();
    if (bytes < 1 || bytes > kMaxAccessUnitBytes) {
        throw std::runtime_error(
            "Native JPEG XS access unit has invalid length or changed its presentation timestamp.");
    }
    std::vector<std::uint8_t> accessUnit(bytes);
    try {
        codec_->encode(input, accessUnit.data());
    } catch (const JxsEncodeFailure& error) {
        throw std::runtime_error(std::string("Native JPEG XS encoder did not return an access unit: ") + error.what());
    }
    return accessUnit;
}

}  // namespace vexlor::xs
