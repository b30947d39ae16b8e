#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "jpegxs/codec/encoding_plan.h"

namespace vexlor::xs::tool {

// A planar 10-bit picture layout as the tools read and write it: Y, Cb, Cr, 16-bit little-endian samples.
struct PictureFormat {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    JxsChroma chroma = JxsChroma::yuv422;

    std::uint32_t chromaWidth() const { return chroma == JxsChroma::yuv444 ? width : width / 2; }
    std::size_t planeSamples(int plane) const { return std::size_t{plane == 0 ? width : chromaWidth()} * height; }
    std::size_t pictureBytes() const { return 2 * (planeSamples(0) + 2 * planeSamples(1)); }
};

// "--size WxH" and "--format yuv422p10le|yuv444p10le" (4:2:2 when absent); UsageError on anything else.
PictureFormat parsePictureFormat(const std::string& size, const std::string* format);

}  // namespace vexlor::xs::tool
