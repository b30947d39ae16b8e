#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "jpegxs/codec/jxs_decoder.h"

namespace vexlor::xs::tool {

// One codestream of a file of concatenated codestreams.
struct CodestreamSlice {
    std::size_t offset = 0;
    std::span<const std::uint8_t> bytes;
    JxsImageInfo info;
};

// Throws "the input holds no codestream" unless `file` starts with a codestream's SOC marker.
void requireCodestreamStart(std::span<const std::uint8_t> file);

// Splits `file` at each codestream's EOC; throws (naming the picture) when one is malformed, and when the
// file holds no codestream at all.
std::vector<CodestreamSlice> splitCodestreams(std::span<const std::uint8_t> file);

// FFmpeg's name for the codestream's planar layout ("yuv422p" at 8 bits, "yuv420p10le" and the like above),
// "planar" for any other.
std::string planarFormatName(const JxsImageInfo& info);

}  // namespace vexlor::xs::tool
