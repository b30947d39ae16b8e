#pragma once

#include "jpegxs/codec/picture_encoder.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vexlor::xs::test {

// A planar picture of 16-bit little-endian samples held as the tools write it (10 bits unless said).
struct TestPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    JxsChroma chroma = JxsChroma::yuv422;
    std::vector<std::uint8_t> bytes;
    std::uint8_t bitDepth = 10;

    std::uint32_t chromaWidth() const { return chroma == JxsChroma::yuv444 ? width : width / 2; }
    std::uint32_t chromaHeight() const { return chroma == JxsChroma::yuv420 ? height / 2 : height; }
    JxsPictureInput input() const;
    std::uint16_t sample(int plane, std::size_t index) const;
    std::size_t planeSamples(int plane) const {
        return plane == 0 ? std::size_t{width} * height : std::size_t{chromaWidth()} * chromaHeight();
    }
};

TestPicture randomPicture(std::uint32_t width, std::uint32_t height, JxsChroma chroma, std::uint64_t seed,
                          std::uint8_t bitDepth = 10);
TestPicture loadPicture(const std::string& path, std::uint32_t width, std::uint32_t height, JxsChroma chroma);

std::vector<std::uint8_t> encodePicture(const JxsEncoderSettings& settings, const TestPicture& picture);
// Decodes with our decoder into the same layout.
TestPicture decodePicture(const std::vector<std::uint8_t>& codestream);

// PSNR of one plane (peak 2^B - 1 of a's bit depth); 999 for identical planes.
double planePsnr(const TestPicture& a, const TestPicture& b, int plane);

}  // namespace vexlor::xs::test
