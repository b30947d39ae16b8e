#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "jpegxs/decoded_picture.h"
#include "wire/vxlf_frame.h"

namespace vexlor::xs {

struct JpegXsDecodeResult {
    std::uint64_t frameCount = 0;  // pictures the decoder returned for the access unit
    DecodedPicture picture;        // the last of them; empty when frameCount is 0
};

// What a decode hands back besides the picture's shape and format.
struct JpegXsDecodeOutputs {
    bool bgra = false;    // the picture converted to BGRA
    bool planes = false;  // the tightly packed planes
};

// Threads a decoder may use on a machine reporting `hardwareThreads` (0 = unknown).
unsigned jpegXsDecoderThreadCount(unsigned hardwareThreads);

// A JPEG XS decoding session over our own codec: one access unit in, its picture out, no delay. Its
// worker threads come from the process's thread budget.
class JpegXsDecoder {
public:
    static bool isAvailable();
    static std::unique_ptr<JpegXsDecoder> create();

    ~JpegXsDecoder();
    JpegXsDecoder(const JpegXsDecoder&) = delete;
    JpegXsDecoder& operator=(const JpegXsDecoder&) = delete;

    // Checks the access unit first (checkJpegXsAccessUnit with `header`), then decodes it; BGRA and
    // the tightly packed planes are produced only when `outputs` asks for them.
    JpegXsDecodeResult decode(std::span<const std::uint8_t> accessUnit, JpegXsDecodeOutputs outputs,
                              const VxlfFrameHeader* header);

    // Faults in now the memory that decoding pictures of this size and pixel format ("yuv422p10le" or
    // "yuv444p10le") into `outputs` will need, so that the first picture of a live stream fits its
    // frame interval like the rest. Anything else is ignored: the first picture then sizes the buffers
    // itself.
    void reserve(std::uint32_t width, std::uint32_t height, const std::string& pixelFormat,
                 JpegXsDecodeOutputs outputs);

private:
    struct Impl;
    explicit JpegXsDecoder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vexlor::xs
