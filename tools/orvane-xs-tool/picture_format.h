#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "jpegxs/codec/encoding_plan.h"

namespace vexlor::xs::tool {

// A planar picture layout as the tools read and write it, named as FFmpeg names raw formats: Y, Cb, Cr, each
// sample one byte at 8 bits ("yuv422p") and a 16-bit little-endian word above ("yuv422p10le").
struct PictureFormat {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    JxsChroma chroma = JxsChroma::yuv422;
    std::uint8_t bitDepth = 10;

    std::uint32_t chromaWidth() const { return chroma == JxsChroma::yuv444 ? width : width / 2; }
    std::uint32_t chromaHeight() const { return chroma == JxsChroma::yuv420 ? height / 2 : height; }
    std::size_t bytesPerSample() const { return bitDepth == 8 ? 1 : 2; }
    std::size_t planeSamples(int plane) const {
        return plane == 0 ? std::size_t{width} * height : std::size_t{chromaWidth()} * chromaHeight();
    }
    std::size_t pictureBytes() const { return bytesPerSample() * (planeSamples(0) + 2 * planeSamples(1)); }
    std::string name() const;
};

// "--size WxH" and "--format yuv4{22,44,20}p[{9..12}le]" (yuv422p10le when absent); UsageError on anything else.
PictureFormat parsePictureFormat(const std::string& size, const std::string* format);

// The FFmpeg name of a planar layout with these sampling factors and bit depth.
std::string planarFormatName(JxsChroma chroma, unsigned bitDepth);

}  // namespace vexlor::xs::tool
