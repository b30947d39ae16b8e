/*
 * Holds the fixed tables of shared JPEG XS vectors and format examples, each with a file name,
 * picture size, chroma layout and the expected MD5 of its decode, plus helpers that load a
 * vector's .jxs bytes and hash a buffer. Both tables are function-local statics built on first
 * call and returned by reference, so every caller sees the same entries in the same order. Tests
 * elsewhere pick vectors by position (the tool tests use 0, 3, 12 and 15), so that order is part
 * of the contract. md5Hex produces the lowercase hex form that the decodedMd5 strings are compared
 * against.
 */
#include "jxs_test_vectors.h"

#include <cstdio>

extern "C" {
#include <libavutil/md5.h>
}

#include "support/temp_dir.h"

namespace vexlor::xs::test {

// Built once, on the first call, and kept for the life of the program, so the returned reference
// stays valid. Inserting or reordering rows shifts the indices that tests rely on.
const std::vector<JxsVector>& jxsVectors() {
    static const std::vector<JxsVector> vectors = {
        {"p01_422_64x32_default", 64, 32, false, "609c99ed6b5c33a2bea460f48920620b"},
        {"p02_422_64x32_h1v0", 64, 32, false, "7accee9a0eda078ed2f7d304359011fb"},
        {"p03_422_96x24_h3v1", 96, 24, false, "5b1e567649fc309da10a8cc0da83a9d8"},
        {"p04_444_64x32_default", 64, 32, true, "0acaacd3fa06b871b94ea35fc1647ebd"},
        {"p05_422_128x48_uniform", 128, 48, false, "1183bbb0970f12a10430f30856c888c5"},
        {"p06_422_128x48_nosigf", 128, 48, false, "5002d7cf7b0a8ce4c4c7ccc365745aea"},
        {"p07_422_128x48_vpred1", 128, 48, false, "69abf853e3920cced52fc9c63a5cb628"},
        {"p08_422_128x48_vpred2", 128, 48, false, "4980de616f1607f1d26b940bb38cb272"},
        {"p09_422_128x48_signs1", 128, 48, false, "7bd33a0b8c7cecd9e9320639ccec3c28"},
        {"p10_422_128x48_signs2", 128, 48, false, "9ea1227e90cac7dc2a2ebf1b0691e9cf"},
        {"p11_422_256x64_slice32", 256, 64, false, "6f08a6e27b75236f50b85f2b8bd586c6"},
        {"p12_422_256x64_rc2", 256, 64, false, "cd0b3925b4a3153763af05efdcc4d8e0"},
        {"p13_422_130x17_odd_height", 130, 17, false, "b1f8a689bffdad23c848c5ca0c70bedd"},
        {"p14_422_256x64_bpp1", 256, 64, false, "2b01a570c737db1ee2b9b3e563332fd9"},
        {"p15_422_256x64_bpp8", 256, 64, false, "2bbcc38b0d9431b038137a9144686212"},
        {"p16_422_640x360_default", 640, 360, false, "06691d6c439fb3e727441d6ba76048fd"},
        {"p17_444_640x360_h5v2", 640, 360, true, "2312434d8099ccfe90c34d16f0e4ea55"},
        {"p18_422_1920x1080_default", 1920, 1080, false, "820f7aecc9c45508845b8dd920cea82d"},
    };
    return vectors;
}

// Built and returned in the same way as jxsVectors, but the entries are separate and indexed on
// their own.
const std::vector<JxsVector>& jxsFormatExamples() {
    static const std::vector<JxsVector> examples = {
        {"format_ex1", 64, 16, false, "d70db057aaa04a02f23386b57e97eda5"},
        {"format_ex2", 32, 16, false, "f92bab437e7142dd2becfa962a6e98ec"},
        {"format_ex3", 32, 16, true, "b9b1f24d58dc985b5cce9c5bca195763"},
        {"format_ex4", 64, 16, false, "91a68425221d7075330470ca7d5093d7"},
    };
    return examples;
}

std::vector<std::uint8_t> readJxsVector(const JxsVector& vector) {
    // The path layout, data dir then jpegxs/<name>.jxs, matches the one the tool tests build. The
    // string is copied into a byte vector.
    const std::string bytes = readFileBytes(std::string(XS_TEST_DATA_DIR) + "/jpegxs/" + vector.name + ".jxs");
    return {bytes.begin(), bytes.end()};
}

std::string md5Hex(std::span<const std::uint8_t> bytes) {
    std::uint8_t digest[16];
    // av_md5_sum hashes the whole span in one call into the 16-byte digest.
    av_md5_sum(digest, bytes.data(), static_cast<int>(bytes.size()));
    std::string hex;
    // Each digest byte becomes two lowercase hex digits, so the result is always 32 characters.
    // For example, byte 0x0a gives "0a", and byte 0xff gives "ff".
    for (const std::uint8_t byte : digest) {
        char pair[3];
        // The three-char buffer holds the two digits and snprintf's terminating null.
        std::snprintf(pair, sizeof pair, "%02x", byte);
        hex += pair;
    }
    return hex;
}

}  // namespace vexlor::xs::test
