#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vexlor::xs::test {

// The shared JPEG XS vectors: codestreams from an independent encoder and the MD5 of their exact decode.
struct JxsVector {
    const char* name;
    std::uint32_t width;
    std::uint32_t height;
    bool is444;
    const char* decodedMd5;
};

const std::vector<JxsVector>& jxsVectors();
// The worked examples of the codestream description (no source pictures), with their decoded MD5s.
const std::vector<JxsVector>& jxsFormatExamples();
std::vector<std::uint8_t> readJxsVector(const JxsVector& vector);  // the .jxs bytes
std::string md5Hex(std::span<const std::uint8_t> bytes);

}  // namespace vexlor::xs::test
