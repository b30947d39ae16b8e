// The encoder session: its profile and input checks with their exact messages, one access unit per picture
// that passes the access-unit checks, exactly its byte budget, and decodes back to the picture.
#include "jpegxs/jpegxs_encoder.h"
#include "jpegxs/jpegxs_checks.h"
#include "jpegxs/jpegxs_decoder.h"
#include "platform/thread_budget.h"
#include "support/failure.h"
#include "wire/vxlf_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexlor::xs {
namespace {

using test::failureOf;

std::vector<std::uint8_t> flatPicture(std::uint32_t width, std::uint32_t height, std::uint16_t value) {
    std::vector<std::uint8_t> planes(std::size_t{width} * height * 4);
    for (std::size_t i = 0; i < planes.size(); i += 2) std::memcpy(planes.data() + i, &value, 2);
    return planes;
}

TEST(JpegXsEncoderTest, ProfileBoundsAreInclusiveAndEverythingElseIsRefused) {
    const std::string invalid = "Invalid native JPEG XS encoding profile.";
    struct Profile {
        std::uint32_t width, height, fpsNumerator, fpsDenominator;
        std::uint64_t bitRate;
    };
    const Profile refused[] = {
        {8193, 2160, 60, 1, 100'000'000},   {1921, 1080, 60, 1, 100'000'000},      {1920, 0, 60, 1, 100'000'000},
        {1920, 4321, 60, 1, 100'000'000},   {1920, 1080, 120'001, 1, 100'000'000}, {1920, 1080, 0, 1, 100'000'000},
        {1920, 1080, 60, 0, 100'000'000},   {1920, 1080, 60, 10'001, 100'000'000}, {1920, 1080, 60, 1, 0},
        {1920, 1080, 60, 1, 1'000'000'001},
    };
    for (const Profile& p : refused) {
        EXPECT_EQ(
            failureOf([&] { JpegXsEncoder::create(p.width, p.height, p.fpsNumerator, p.fpsDenominator, p.bitRate); }),
            invalid)
            << p.width << "x" << p.height << " " << p.fpsNumerator << "/" << p.fpsDenominator << " " << p.bitRate;
    }
    EXPECT_NE(JpegXsEncoder::create(8192, 4320, 60, 1, 1'000'000'000), nullptr);
    EXPECT_NE(JpegXsEncoder::create(1920, 1080, 120'000, 10'000, 1'000'000'000), nullptr);
}

TEST(JpegXsEncoderTest, RatesTheCodestreamCannotCarryFailAtCreation) {
    // 1 bit/s leaves no byte for the headers.
    const std::string tooLow = failureOf([] { JpegXsEncoder::create(1920, 1080, 60, 1, 1); });
    EXPECT_EQ(tooLow.rfind("Cannot initialize native JPEG XS encoding: ", 0), 0u) << tooLow;
    // 1 Gbit/s at 1 fps on a tiny picture: one precinct would have to say it holds more than 2^20 bytes.
    const std::string tooHigh = failureOf([] { JpegXsEncoder::create(64, 16, 1, 1, 1'000'000'000); });
    EXPECT_EQ(tooHigh.rfind("Cannot initialize native JPEG XS encoding: ", 0), 0u) << tooHigh;
    // A picture too narrow for any wavelet level of its 4:2:2 chroma.
    const std::string tooSmall = failureOf([] { JpegXsEncoder::create(2, 2, 60, 1, 1'000'000); });
    EXPECT_EQ(tooSmall.rfind("Cannot initialize native JPEG XS encoding: ", 0), 0u) << tooSmall;
}

TEST(JpegXsEncoderTest, InputSizeTimestampAndSampleRangeAreChecked) {
    const auto encoder = JpegXsEncoder::create(1920, 1080, 60, 1, 373'248'000);
    std::vector<std::uint8_t> picture = flatPicture(1920, 1080, 512);
    ASSERT_EQ(picture.size(), 8'294'400u);
    const std::string invalidInput = "Native ten-bit input size or timestamp is invalid.";
    EXPECT_EQ(failureOf([&] { encoder->encode(std::span(picture).first(8'294'398), 0); }), invalidInput);
    EXPECT_EQ(failureOf([&] { encoder->encode(picture, 604'801'000'000'001); }), invalidInput);
    EXPECT_EQ(encoder->encode(picture, 604'801'000'000'000).size(), 777'600u);

    const std::uint16_t top = 1023;
    const std::uint16_t over = 1024;
    std::memcpy(picture.data() + picture.size() - 2, &top, 2);
    EXPECT_EQ(encoder->encode(picture, 0).size(), 777'600u);
    std::memcpy(picture.data() + picture.size() - 2, &over, 2);  // the last Cr sample
    EXPECT_EQ(failureOf([&] { encoder->encode(picture, 0); }),
              "Native capture contains a sample outside its declared ten-bit representation.");
}

// Every access unit is one picture, exactly bitRate / fps / 8 bytes, admitted by the access-unit checks
// against its framing metadata, and decodes through the decoder session to a picture close to the input.
TEST(JpegXsEncoderTest, AccessUnitsPassTheChecksAndDecodeBack) {
    constexpr std::uint32_t kWidth = 640;
    constexpr std::uint32_t kHeight = 360;
    // 50 Mbit/s at 60000/1001: 104,270 bytes per picture, truncated.
    const auto encoder = JpegXsEncoder::create(kWidth, kHeight, 60'000, 1'001, 50'000'000);
    EXPECT_EQ(encoder->accessUnitBytes(), 104'270u);
    EXPECT_GE(encoder->threadCount(), 1u);
    std::vector<std::uint8_t> picture = flatPicture(kWidth, kHeight, 0);
    for (std::size_t i = 0; i < picture.size() / 2; ++i) {
        const std::size_t x = i % kWidth;
        const std::size_t y = (i / kWidth) % kHeight;
        const auto value = static_cast<std::uint16_t>(64 + (x + 2 * y) % 877);  // diagonal ramps
        std::memcpy(picture.data() + 2 * i, &value, 2);
    }
    const std::vector<std::uint8_t> accessUnit = encoder->encode(picture, 16'683'333);
    ASSERT_EQ(accessUnit.size(), 104'270u);

    VxlfFrameHeader header;
    header.width = kWidth;
    header.height = kHeight;
    header.bitDepth = 10;
    header.chromaCode = 1;
    EXPECT_NO_THROW(checkJpegXsAccessUnit(accessUnit, &header));

    auto decoder = JpegXsDecoder::create();
    const JpegXsDecodeResult result = decoder->decode(accessUnit, {.planes = true}, &header);
    ASSERT_EQ(result.frameCount, 1u);
    EXPECT_EQ(result.picture.pixelFormat, "yuv422p10le");
    ASSERT_EQ(result.picture.planes[0].size(), std::size_t{kWidth} * kHeight * 2);
    // Luma within a few codes on average at this generous rate.
    double absoluteError = 0;
    for (std::size_t i = 0; i < std::size_t{kWidth} * kHeight; ++i) {
        std::uint16_t a, b;
        std::memcpy(&a, picture.data() + 2 * i, 2);
        std::memcpy(&b, result.picture.planes[0].data() + 2 * i, 2);
        absoluteError += std::abs(int{a} - int{b});
    }
    EXPECT_LT(absoluteError / (kWidth * kHeight), 4.0);
}

TEST(JpegXsEncoderTest, ThreadCountFollowsTheMachineWithinOneToEight) {
    EXPECT_EQ(jpegXsEncoderThreadCount(0), 4u);
    EXPECT_EQ(jpegXsEncoderThreadCount(1), 1u);
    EXPECT_EQ(jpegXsEncoderThreadCount(2), 2u);
    EXPECT_EQ(jpegXsEncoderThreadCount(32), 8u);
}

// The encoder and the decoder of one process draw their workers from its one budget and give them back:
// together they never hold more than it has, and the one built last still runs on its caller.
TEST(JpegXsEncoderTest, SessionsInOneProcessShareItsThreadBudget) {
    ThreadBudget& budget = processThreadBudget();
    const unsigned available = budget.availableWorkers();
    {
        const auto encoder = JpegXsEncoder::create(640, 360, 60, 1, 50'000'000);
        const auto decoder = JpegXsDecoder::create();
        const auto second = JpegXsEncoder::create(640, 360, 60, 1, 50'000'000);
        const unsigned workersTaken = encoder->threadCount() - 1 + second->threadCount() - 1;
        EXPECT_LE(workersTaken, available);
        EXPECT_GE(second->threadCount(), 1u);
        EXPECT_GE(encoder->threadCount(), second->threadCount());  // first come, first served
        const std::vector<std::uint8_t> accessUnit = second->encode(flatPicture(640, 360, 512), 0);
        EXPECT_EQ(decoder->decode(accessUnit, {.planes = true}, nullptr).frameCount, 1u);
    }
    EXPECT_EQ(budget.availableWorkers(), available);
}

}  // namespace
}  // namespace vexlor::xs
