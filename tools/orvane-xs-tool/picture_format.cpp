#include "picture_format.h"

#include "tool_command.h"

#include <charconv>

namespace vexlor::xs::tool {

PictureFormat parsePictureFormat(const std::string& size, const std::string* format) {
    PictureFormat picture;
    const std::size_t x = size.find('x');
    const auto parse = [&](std::size_t from, std::size_t to, std::uint32_t& value) {
        const auto result = std::from_chars(size.data() + from, size.data() + to, value);
        return result.ec == std::errc{} && result.ptr == size.data() + to;
    };
    if (x == std::string::npos || !parse(0, x, picture.width) || !parse(x + 1, size.size(), picture.height) ||
        picture.width == 0 || picture.height == 0 || picture.width > 8192 || picture.height > 4320) {
        throw UsageError("--size must be WxH with W in 1..8192 and H in 1..4320");
    }
    if (format != nullptr && *format == "yuv444p10le") {
        picture.chroma = JxsChroma::yuv444;
    } else if (format != nullptr && *format != "yuv422p10le") {
        throw UsageError("--format must be yuv422p10le or yuv444p10le");
    }
    if (picture.chroma == JxsChroma::yuv422 && picture.width % 2 != 0) throw UsageError("4:2:2 needs an even width");
    return picture;
}

}  // namespace vexlor::xs::tool
