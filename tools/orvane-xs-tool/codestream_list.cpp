/*
 * Splits a file of concatenated JPEG XS codestreams and names their layouts.
 * requireCodestreamStart checks the first two bytes, then splitCodestreams probes each codestream
 * in turn and steps on by the length the probe reports. planarFormatName turns the probed
 * component sizes into a chroma layout and looks up the name for it.
 */
#include "codestream_list.h"

#include "picture_format.h"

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
            // A probe error is rethrown with the picture's index and byte offset, so a bad picture
            // deep in a long file can be found.
            picture.info = probeJxsCodestream(file.subspan(offset));
        } catch (const std::exception& error) {
            throw std::runtime_error("picture " + std::to_string(pictures.size()) + " at byte " +
                                     std::to_string(offset) + ": " + error.what());
        }
        picture.bytes = file.subspan(offset, picture.info.codestreamBytes);
        // The next codestream is taken to begin right where this one's probed length ends; no
        // bytes are skipped between pictures.
        offset += picture.info.codestreamBytes;
        pictures.push_back(picture);
    }
    return pictures;
}

std::string planarFormatName(const JxsImageInfo& info) {
    if (info.componentCount != 3) return "planar";
    const JxsImageInfo::Component& luma = info.components[0];
    const JxsImageInfo::Component& cb = info.components[1];
    const JxsImageInfo::Component& cr = info.components[2];
    if (cb.width != cr.width || cb.height != cr.height) return "planar";
    JxsChroma chroma = JxsChroma::yuv444;
    // With luma 1920x1080, chroma 960x1080 is 4:2:2, 960x540 is 4:2:0, 1920x1080 stays 4:4:4, and
    // any other size is "planar"; an odd luma width rounds down, so 1921 expects 960.
    if (cb.width == luma.width / 2 && cb.height == luma.height) {
        chroma = JxsChroma::yuv422;
    } else if (cb.width == luma.width / 2 && cb.height == luma.height / 2) {
        chroma = JxsChroma::yuv420;
    } else if (cb.width != luma.width || cb.height != luma.height) {
        return "planar";
    }
    return planarFormatName(chroma, info.bitDepth);
}

}  // namespace vexlor::xs::tool
