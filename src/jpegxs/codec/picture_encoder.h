#pragma once

#include "jpegxs/codec/encoding_plan.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace vexlor::xs {

// Three planes of samples of the settings' bit depth: 16-bit little-endian words with the value in the low bits
// (higher bits ignored), or single bytes when bytesPerSample is 1 (8-bit samples only).
struct JxsPictureInput {
    const std::uint8_t* planes[3] = {};
    std::size_t strideBytes[3] = {};
    std::uint8_t bytesPerSample = 2;
};

// The planes of one tightly packed planar picture (Y, then Cb, then Cr, rows without padding).
JxsPictureInput jxsPackedPicture(const std::uint8_t* picture, std::uint32_t width, std::uint32_t height,
                                 JxsChroma chroma, std::uint8_t bytesPerSample = 2);

// A picture that cannot be coded within its budget.
class JxsEncodeFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Constant-bit-rate JPEG XS encoder for one fixed configuration. Slices are coded in parallel on the encoder's
// own threads (threadCount - 1 workers beside the caller), each run of slices straight into its final place.
// Its kernels are the fastest cpuFeatures() allows when it is built.
class JxsPictureEncoder {
public:
    // Throws std::invalid_argument when the settings cannot be encoded.
    explicit JxsPictureEncoder(const JxsEncoderSettings& settings);
    ~JxsPictureEncoder();
    JxsPictureEncoder(const JxsPictureEncoder&) = delete;
    JxsPictureEncoder& operator=(const JxsPictureEncoder&) = delete;

    const JxsEncodingPlan& plan() const;
    std::size_t codestreamBytes() const;
    unsigned threadCount() const;  // the caller's included; fewer than asked when a budget ran short

    // Writes exactly codestreamBytes() bytes to out. Throws JxsEncodeFailure when the picture does not fit, and
    // std::invalid_argument when its samples are bytes but the bit depth is above 8.
    void encode(const JxsPictureInput& input, std::uint8_t* out);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Lcod for a bit rate: the bytes one picture may take, truncated.
std::uint64_t jxsCodestreamBytesForBitRate(std::uint64_t bitRate, std::uint32_t fpsNumerator,
                                           std::uint32_t fpsDenominator);
// Lcod for bits per pixel given as a fraction, rounded up to whole bytes.
std::uint64_t jxsCodestreamBytesForBpp(std::uint32_t width, std::uint32_t height, std::uint64_t bppNumerator,
                                       std::uint64_t bppDenominator);

}  // namespace vexlor::xs
