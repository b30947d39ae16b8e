/*
 * Turns the size and format options into a PictureFormat, with planarFormatName used both to print
 * a format and to recognise one: parsing tries every chroma and every depth from 8 to 12 and keeps
 * the combination whose name matches.
 */
#include "picture_format.h"

#include "tool_command.h"

#include <charconv>

namespace vexlor::xs::tool {
namespace {

// yuv422 falls through to the shared return, which also covers any value outside the listed ones.
const char* chromaPrefix(JxsChroma chroma) {
    switch (chroma) {
        case JxsChroma::yuv444: return "yuv444p";
        case JxsChroma::yuv420: return "yuv420p";
        case JxsChroma::yuv422: break;
    }
    return "yuv422p";
}

}  // namespace

std::string planarFormatName(JxsChroma chroma, unsigned bitDepth) {
    std::string name = chromaPrefix(chroma);
    // Only depths above 8 take a suffix: yuv420 at 10 bits is "yuv420p10le", at 8 bits "yuv420p".
    if (bitDepth != 8) name += std::to_string(bitDepth) + "le";
    return name;
}

std::string PictureFormat::name() const { return planarFormatName(chroma, bitDepth); }

PictureFormat parsePictureFormat(const std::string& size, const std::string* format) {
    PictureFormat picture;
    const std::size_t x = size.find('x');
    // from_chars must consume the whole range, so an empty part, a sign, spaces, trailing text or
    // a value beyond 32 bits fails.
    const auto parse = [&](std::size_t from, std::size_t to, std::uint32_t& value) {
        const auto result = std::from_chars(size.data() + from, size.data() + to, value);
        return result.ec == std::errc{} && result.ptr == size.data() + to;
    };
    if (x == std::string::npos || !parse(0, x, picture.width) || !parse(x + 1, size.size(), picture.height) ||
        picture.width == 0 || picture.height == 0 || picture.width > 8192 || picture.height > 4320) {
        throw UsageError("--size must be WxH with W in 1..8192 and H in 1..4320");
    }
    // Without --format the struct's defaults stay: 4:2:2 at 10 bits.
    if (format != nullptr) {
        bool known = false;
        // Every name differs, so at most one combination matches.
        for (JxsChroma chroma : {JxsChroma::yuv422, JxsChroma::yuv444, JxsChroma::yuv420}) {
            for (std::uint8_t depth = 8; depth <= 12; ++depth) {
                if (*format == planarFormatName(chroma, depth)) {
                    picture.chroma = chroma;
                    picture.bitDepth = depth;
                    known = true;
                }
            }
        }
        if (!known) {
            throw UsageError(
                "--format must be yuv422p, yuv444p or yuv420p, with 9le, 10le, 11le or 12le after it "
                "above 8 bits");
        }
    }
    // chromaWidth and chromaHeight halve by integer division, so an odd size would drop the last
    // chroma column or row.
    if (picture.chroma != JxsChroma::yuv444 && picture.width % 2 != 0) {
        throw UsageError(picture.name() + " needs an even width");
    }
    if (picture.chroma == JxsChroma::yuv420 && picture.height % 2 != 0) {
        throw UsageError(picture.name() + " needs an even height");
    }
    return picture;
}

}  // namespace vexlor::xs::tool
