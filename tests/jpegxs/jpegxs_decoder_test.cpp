/*
 * Tests JpegXsDecoder end to end. Every shared vector and format example is decoded to planar
 * output and hashed against a known MD5. BGRA output from a planes-and-BGRA decode is compared
 * with a BGRA-only decode. A damaged packet must raise the codec's own error while the same
 * decoder stays usable, and the last test pins jpegXsDecoderThreadCount for a few hardware counts.
 */
#include "jpegxs/jpegxs_decoder.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "jxs_test_vectors.h"

namespace vexlor::xs {
namespace {

// Concatenates only the first planeCount planes in index order, so the hash covers luma and then
// both chroma planes with nothing between them.
std::vector<std::uint8_t> allPlanes(const DecodedPicture& picture) {
    std::vector<std::uint8_t> bytes;
    for (int index = 0; index < picture.planeCount; ++index) {
        bytes.insert(bytes.end(), picture.planes[index].begin(), picture.planes[index].end());
    }
    return bytes;
}

TEST(JpegXsDecoder, IsAvailableAndDecodesEveryVectorBitExact) {
    ASSERT_TRUE(JpegXsDecoder::isAvailable());
    const auto decoder = JpegXsDecoder::create();
    std::vector<test::JxsVector> all = test::jxsVectors();
    // Format examples are appended so they face the same bit-exact hash as the shared vectors.
    all.insert(all.end(), test::jxsFormatExamples().begin(), test::jxsFormatExamples().end());
    for (const test::JxsVector& vector : all) {
        SCOPED_TRACE(vector.name);
        // Only planar output is requested and no frame header is given, so the BGRA fields must
        // stay empty.
        const JpegXsDecodeResult result = decoder->decode(test::readJxsVector(vector), {.planes = true}, nullptr);
        ASSERT_EQ(result.frameCount, 1u);
        const DecodedPicture& picture = result.picture;
        EXPECT_EQ(picture.width, static_cast<std::int32_t>(vector.width));
        EXPECT_EQ(picture.height, static_cast<std::int32_t>(vector.height));
        EXPECT_EQ(picture.pixelFormat, vector.is444 ? "yuv444p10le" : "yuv422p10le");
        EXPECT_EQ(picture.planeCount, 3);
        // 4:2:2 halves the chroma width, so a 64-wide vector gives 32. Strides are two bytes per
        // sample, for example 128 for that luma plane, matching the ten-bit little-endian format
        // name.
        const std::int32_t chromaWidth = vector.is444 ? picture.width : picture.width / 2;
        EXPECT_EQ(picture.planeWidth, (std::array<std::int32_t, 4>{picture.width, chromaWidth, chromaWidth, 0}));
        EXPECT_EQ(picture.planeStride,
                  (std::array<std::int32_t, 4>{2 * picture.width, 2 * chromaWidth, 2 * chromaWidth, 0}));
        EXPECT_EQ(picture.planeHeight,
                  (std::array<std::int32_t, 4>{picture.height, picture.height, picture.height, 0}));
        EXPECT_TRUE(picture.planes[3].empty());
        EXPECT_EQ(picture.bgraStride, 0);
        EXPECT_TRUE(picture.bgra.empty());
        EXPECT_EQ(test::md5Hex(allPlanes(picture)), vector.decodedMd5);
    }
}

TEST(JpegXsDecoder, ConvertsToBgraFromEitherFrame) {
    const auto decoder = JpegXsDecoder::create();
    const test::JxsVector& vector = test::jxsVectors()[17];  // 1920x1080 4:2:2
    const std::vector<std::uint8_t> unit = test::readJxsVector(vector);
    const JpegXsDecodeResult withPlanes = decoder->decode(unit, {.bgra = true, .planes = true}, nullptr);
    const JpegXsDecodeResult bgraOnly = decoder->decode(unit, {.bgra = true}, nullptr);
    // 1920 pixels times 4 bytes gives a 7680-byte row.
    EXPECT_EQ(withPlanes.picture.bgraStride, 1920 * 4);
    EXPECT_EQ(withPlanes.picture.bgra.size(), 1920u * 1080u * 4u);
    // The BGRA result must not depend on whether planes were also kept.
    EXPECT_EQ(bgraOnly.picture.bgra, withPlanes.picture.bgra);
    EXPECT_EQ(bgraOnly.picture.planeCount, 0);
    EXPECT_TRUE(bgraOnly.picture.planes[0].empty());
    // Opaque pixels, and not a single flat colour.
    bool opaque = true;
    // Index 3 and every fourth byte after it are alpha in BGRA order.
    for (std::size_t index = 3; index < bgraOnly.picture.bgra.size(); index += 4) {
        opaque = opaque && bgraOnly.picture.bgra[index] == 255;
    }
    EXPECT_TRUE(opaque);
    // 7680 * 500 + 4 * 1000 addresses pixel (1000, 500), whose blue byte must differ from the
    // top-left pixel's.
    EXPECT_NE(bgraOnly.picture.bgra[0], bgraOnly.picture.bgra[4 * 1000 + 7680 * 500]);
}

TEST(JpegXsDecoder, ChecksBeforeDecodingAndReportsCodecRejections) {
    const auto decoder = JpegXsDecoder::create();
    std::vector<std::uint8_t> unit = test::readJxsVector(test::jxsVectors().front());  // p01 64x32 4:2:2
    VxlfFrameHeader header;
    header.width = 64;
    header.height = 32;
    header.bitDepth = 10;
    // Chroma code 2 is the 4:4:4 pairing but this vector is 4:2:2, so the metadata check fails
    // before any decoding.
    header.chromaCode = 2;
    // The inner catch checks the exact sentence and rethrows, so EXPECT_THROW still sees the
    // runtime_error type.
    EXPECT_THROW(
        {
            try {
                decoder->decode(unit, {.planes = true}, &header);
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "JPEG XS codestream does not match its framed image metadata.");
                throw;
            }
        },
        std::runtime_error);

    // The first packet header (after SLH at 110 and the 13-byte precinct header) announces more data
    // than its precinct holds: the probe's walk cannot see it, the decoder must.
    unit[129] = 0x7F;
    // Precinct lengths are untouched, so the error arrives prefixed as a decoder rejection and not
    // as a check sentence.
    unit[130] = 0xFF;
    try {
        decoder->decode(unit, {.planes = true}, nullptr);
        ADD_FAILURE() << "decoded a damaged packet";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "JPEG XS decoder rejected packet: JPEG XS packet runs past the end of its precinct.");
    }

    // The session is still usable after a failure.
    const JpegXsDecodeResult result =
        decoder->decode(test::readJxsVector(test::jxsVectors().front()), {.planes = true}, nullptr);
    // unit was damaged above, so a fresh copy is read. An identical hash shows the failed decode
    // left no state that alters the next one.
    EXPECT_EQ(test::md5Hex(allPlanes(result.picture)), test::jxsVectors().front().decodedMd5);
}

TEST(JpegXsDecoder, ThreadCountFollowsTheMachineWithinBounds) {
    // Pairs are (hardware count, expected threads): 0 gives 4, while 1, 2 and 8 pass through
    // unchanged and 32 is held to 8.
    const std::pair<unsigned, unsigned> cases[] = {{0, 4}, {1, 1}, {2, 2}, {8, 8}, {32, 8}};
    for (const auto& [hardware, expected] : cases) {
        EXPECT_EQ(jpegXsDecoderThreadCount(hardware), expected) << hardware;
    }
}

}  // namespace
}  // namespace vexlor::xs
