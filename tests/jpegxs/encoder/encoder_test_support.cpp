/*
 * Helpers that carry test pictures through the codec. A TestPicture keeps its luma plane and then
 * its two chroma planes of 16-bit samples back to back in one byte vector. randomPicture and
 * loadPicture fill that vector. encodePicture runs one JxsPictureEncoder into a buffer sized to
 * its codestream, and decodePicture rebuilds the same plane layout from the decoder's output, so
 * planePsnr can compare a source with its round trip.
 */
#include "encoder/encoder_test_support.h"

#include "jpegxs/codec/jxs_decoder.h"
#include "support/temp_dir.h"

#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>

namespace vexlor::xs::test {

JxsPictureInput TestPicture::input() const { return jxsPackedPicture(bytes.data(), width, height, chroma); }

// Planes are stored in the order Y, Cb, Cr, so the offset skips every earlier plane; e.g. in a 4x2
// 4:2:2 picture, plane 2 index 5 is sample 8 + 4 + 5 = 17, at byte 34.
std::uint16_t TestPicture::sample(int plane, std::size_t index) const {
    std::size_t offset = index;
    for (int p = 0; p < plane; ++p) offset += planeSamples(p);
    std::uint16_t value;
    std::memcpy(&value, bytes.data() + 2 * offset, 2);
    return value;
}

TestPicture randomPicture(std::uint32_t width, std::uint32_t height, JxsChroma chroma, std::uint64_t seed,
                          std::uint8_t bitDepth) {
    TestPicture picture{width, height, chroma, {}, bitDepth};
    std::mt19937_64 random(seed);
    // Both chroma planes hold planeSamples(1) samples, so the total is luma plus twice that.
    const std::size_t samples = picture.planeSamples(0) + 2 * picture.planeSamples(1);
    picture.bytes.resize(samples * 2);
    for (std::size_t i = 0; i < samples; ++i) {
        // Taking the value modulo 2^bitDepth keeps every sample inside its depth, e.g. 0 to 1023
        // at 10 bits.
        const auto value = static_cast<std::uint16_t>(random() % (1u << bitDepth));
        std::memcpy(picture.bytes.data() + 2 * i, &value, 2);
    }
    return picture;
}

TestPicture loadPicture(const std::string& path, std::uint32_t width, std::uint32_t height, JxsChroma chroma) {
    const std::string bytes = readFileBytes(path);
    return TestPicture{width, height, chroma, {bytes.begin(), bytes.end()}};
}

std::vector<std::uint8_t> encodePicture(const JxsEncoderSettings& settings, const TestPicture& picture) {
    JxsPictureEncoder encoder(settings);
    std::vector<std::uint8_t> out(encoder.codestreamBytes());
    encoder.encode(picture.input(), out.data());
    return out;
}

TestPicture decodePicture(const std::vector<std::uint8_t>& codestream) {
    JxsDecoder decoder;
    JxsPicture decoded;
    decoder.decode(codestream, decoded);
    // A 4:4:4 colour format gives yuv444, but chroma components shorter than the picture override
    // that with yuv420. Anything else stays yuv422.
    JxsChroma chroma = JxsChroma::yuv422;
    if (decoded.info.colourFormat == kJxsColourFormat444) chroma = JxsChroma::yuv444;
    if (decoded.info.components[1].height < decoded.info.height) chroma = JxsChroma::yuv420;
    TestPicture picture{decoded.info.width, decoded.info.height, chroma, {}, decoded.info.bitDepth};
    for (int c = 0; c < 3; ++c) {
        // The planes are appended in component order, so sample() reads the decoded picture the
        // same way it reads the source.
        picture.bytes.insert(picture.bytes.end(), decoded.planes[c].begin(), decoded.planes[c].end());
    }
    return picture;
}

double planePsnr(const TestPicture& a, const TestPicture& b, int plane) {
    const std::size_t count = a.planeSamples(plane);
    if (count != b.planeSamples(plane)) throw std::invalid_argument("pictures of different shapes");
    double squared = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double d = static_cast<double>(a.sample(plane, i)) - static_cast<double>(b.sample(plane, i));
        squared += d * d;
    }
    // Identical planes would divide by zero below, so they report a fixed 999 dB.
    if (squared == 0) return 999.0;
    const double peak = (1 << a.bitDepth) - 1;
    // For example, at 10 bits the peak is 1023, and a mean squared error of 1 gives about 60.2 dB.
    return 10.0 * std::log10(peak * peak * static_cast<double>(count) / squared);
}

}  // namespace vexlor::xs::test
