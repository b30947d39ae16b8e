#include "codestream_list.h"

#include <stdexcept>

namespace vexlor::xs::tool {

void requireCodestreamStart(std::span<const std::uint8_t> file) {
    // An empty file or one of other data is not a stream of zero pictures: it is the wrong input.
    if (file.size() < 2 || file[0] != 0xff || file[1] != 0x10) {
        throw std::runtime_error("the input holds no codestream");
    }
}

std::vector<CodestreamSlice> splitCodestreams(std::span<const std::uint8_t> file) {
    requireCodestreamStart(file);
    std::vector<CodestreamSlice> pictures;
    std::size_t offset = 0;
    while (offset < file.size()) {
        CodestreamSlice picture;
        picture.offset = offset;
        try {
            picture.info = probeJxsCodestream(file.subspan(offset));
        } catch (const std::exception& error) {
            throw std::runtime_error("picture " + std::to_string(pictures.size()) + " at byte " +
                                     std::to_string(offset) + ": " + error.what());
        }
        picture.bytes = file.subspan(offset, picture.info.codestreamBytes);
        offset += picture.info.codestreamBytes;
        pictures.push_back(picture);
    }
    return pictures;
}

std::string planarFormatName(const JxsImageInfo& info) {
    const std::string depth = std::to_string(info.bitDepth);
    if (info.colourFormat == kJxsColourFormat422) {
        return "yuv422p" + depth + "le";
    }
    if (info.colourFormat == kJxsColourFormat444) {
        return "yuv444p" + depth + "le";
    }
    return "planar";
}

}  // namespace vexlor::xs::tool
