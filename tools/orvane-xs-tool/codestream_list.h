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

// Splits `file` at each codestream's EOC; throws (naming the picture) when one is malformed.
std::vector<CodestreamSlice> splitCodestreams(std::span<const std::uint8_t> file);

// "yuv422p10le" and the like for the planar layouts, "planar" otherwise.
std::string planarFormatName(const JxsImageInfo& info);

}  // namespace vexlor::xs::tool
