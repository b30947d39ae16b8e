#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "jpegxs/decoded_picture.h"
#include "wire/vxlf_frame.h"

namespace vexlor::xs {

struct JpegXsDecodeResult {
    std::uint64_t frameCount = 0;  // pictures the decoder returned for the access unit
    DecodedPicture picture;        // the last of them; empty when frameCount is 0
};

// Threads a decoder may use on a machine reporting `hardwareThreads` (0 = unknown).
unsigned jpegXsDecoderThreadCount(unsigned hardwareThreads);

// A JPEG XS decoding session over our own codec: one access unit in, its picture out, no delay.
class JpegXsDecoder {
public:
    static bool isAvailable();
    static std::unique_ptr<JpegXsDecoder> create();

    ~JpegXsDecoder();
    JpegXsDecoder(const JpegXsDecoder&) = delete;
    JpegXsDecoder& operator=(const JpegXsDecoder&) = delete;

    // Checks the access unit first (checkJpegXsAccessUnit with `header`), then decodes it; BGRA and
    // the tightly packed planes are produced only on request.
    JpegXsDecodeResult decode(std::span<const std::uint8_t> accessUnit, bool convertToBgra, bool extractPlanes,
                              const VxlfFrameHeader* header);

private:
    struct Impl;
    explicit JpegXsDecoder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vexlor::xs
