#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vexlor::xs {

class JxsPictureEncoder;

// Turns one captured 10-bit 4:2:2 picture into exactly one constant-rate JPEG XS access unit, with no delay:
// the profile (size, frame rate, bit rate) is fixed at creation. Its worker threads come from the process's
// thread budget.
class JpegXsEncoder {
public:
    static bool isAvailable() { return true; }

    // Throws std::runtime_error with the fixed message of the failing step.
    static std::unique_ptr<JpegXsEncoder> create(std::uint32_t width, std::uint32_t height, std::uint32_t fpsNumerator,
                                                 std::uint32_t fpsDenominator, std::uint64_t bitRate);

    ~JpegXsEncoder();
    JpegXsEncoder(const JpegXsEncoder&) = delete;
    JpegXsEncoder& operator=(const JpegXsEncoder&) = delete;

    // planes: Y (width x 2 bytes per row), then Cb and Cr (width bytes per row each), all `height` rows, 16-bit
    // little-endian samples; exactly width * height * 4 bytes. Returns the access unit.
    std::vector<std::uint8_t> encode(std::span<const std::uint8_t> planes, std::uint64_t ptsNs);

    std::uint64_t accessUnitBytes() const;
    unsigned threadCount() const;  // the threads the budget granted, the caller's included

private:
    JpegXsEncoder(std::uint32_t width, std::uint32_t height, std::unique_ptr<JxsPictureEncoder> codec);

    std::uint32_t width_;
    std::uint32_t height_;
    std::unique_ptr<JxsPictureEncoder> codec_;
};

// The codec threads for a machine reporting this many hardware threads (0 when unknown).
unsigned jpegXsEncoderThreadCount(unsigned hardwareThreads);

}  // namespace vexlor::xs
