#pragma once

#include "jpegxs/codec/picture_encoder.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vexlor::xs::test {

// A planar 10-bit picture held as the tools write it.
struct TestPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    JxsChroma chroma = JxsChroma::yuv422;
    std::vector<std::uint8_t> bytes;

    std::uint32_t chromaWidth() const { return chroma == JxsChroma::yuv444 ? width : width / 2; }
    JxsPictureInput input() const;
    std::uint16_t sample(int plane, std::size_t index) const;
    std::size_t planeSamples(int plane) const { return std::size_t{plane == 0 ? width : chromaWidth()} * height; }
};

TestPicture randomPicture(std::uint32_t width, std::uint32_t height, JxsChroma chroma, std::uint64_t seed);
TestPicture loadPicture(const std::string& path, std::uint32_t width, std::uint32_t height, JxsChroma chroma);

std::vector<std::uint8_t> encodePicture(const JxsEncoderSettings& settings, const TestPicture& picture);
// Decodes with our decoder into the same layout.
TestPicture decodePicture(const std::vector<std::uint8_t>& codestream);

// PSNR of one plane (peak 1023); 999 for identical planes.
double planePsnr(const TestPicture& a, const TestPicture& b, int plane);

}  // namespace vexlor::xs::test
