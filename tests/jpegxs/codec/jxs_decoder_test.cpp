/*
 * Checks that the JPEG XS decoder reproduces each test vector exactly, by comparing an MD5 digest
 * of its output planes with the vector's known digest. The first parameterized test decodes once
 * per CPU feature tier on one thread, with kernels limited through a CpuFeatureScope. It then
 * decodes once with all available features on three threads, so every kernel form and the threaded
 * path must give identical bytes. The second test puts reserve calls of smaller, larger and
 * unsupported sizes between decodes. Both tests run over the shared vectors and the format
 * examples.
 */
#include "jpegxs/codec/jxs_decoder.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jxs_test_vectors.h"
#include "platform/cpu_features.h"

namespace vexlor::xs {
namespace {

// Appends the planes in component order, so that one digest covers the whole picture.
std::vector<std::uint8_t> planarBytes(const JxsPicture& picture) {
    std::vector<std::uint8_t> all;
    for (std::size_t index = 0; index < picture.info.componentCount; ++index) {
        all.insert(all.end(), picture.planes[index].begin(), picture.planes[index].end());
    }
    return all;
}

struct DecoderSetup {
    std::string label;
    unsigned threads;
    CpuFeatureMask kernelFeatures;  // what the decoder's kernels may use
};

class JxsVectorTest : public ::testing::TestWithParam<test::JxsVector> {};

TEST_P(JxsVectorTest, DecodesBitExactWithEveryKernelAndThreadCount) {
    const test::JxsVector& vector = GetParam();
    const std::vector<std::uint8_t> codestream = test::readJxsVector(vector);
    std::vector<DecoderSetup> setups;
    for (const CpuFeatureTier& tier : cpuFeatureTiers()) {
        setups.push_back({tier.name + " kernels, one thread", 1, tier.features});
    }
    setups.push_back({"widest kernels, three threads", 3, cpuFeatures()});
    for (const DecoderSetup& setup : setups) {
        SCOPED_TRACE(setup.label);
        // The scope limits kernel choice to this tier's features while it lives, and a fresh
        // decoder is created and used inside it.
        const CpuFeatureScope kernels(setup.kernelFeatures);
        JxsDecoder decoder(JxsDecoderSettings{.threadCount = setup.threads});
        JxsPicture picture;
        decoder.decode(codestream, picture);
        EXPECT_EQ(picture.info.width, vector.width);
        EXPECT_EQ(picture.info.height, vector.height);
        EXPECT_EQ(picture.info.colourFormat, vector.is444 ? kJxsColourFormat444 : kJxsColourFormat422);
        EXPECT_EQ(picture.info.codestreamBytes, codestream.size());
        EXPECT_EQ(test::md5Hex(planarBytes(picture)), vector.decodedMd5);
    }
}

// Reserved storage is only a head start: a picture larger than the reservation, or a reservation that
// moves storage the previous picture's bands pointed into, must still decode exactly.
TEST_P(JxsVectorTest, ReservationsBeforeAndBetweenPicturesKeepTheOutputExact) {
    const test::JxsVector& vector = GetParam();
    const std::vector<std::uint8_t> codestream = test::readJxsVector(vector);
    const std::uint32_t format = vector.is444 ? kJxsColourFormat444 : kJxsColourFormat422;
    JxsDecoder decoder(JxsDecoderSettings{.threadCount = 2});
    JxsPicture picture;
    // First a reservation at half size, smaller than the picture; then double size, which may move
    // storage the previous picture's bands used; then format 0, which the decoder does not reserve
    // for.
    decoder.reserve(vector.width / 2, vector.height / 2, format);
    decoder.decode(codestream, picture);
    EXPECT_EQ(test::md5Hex(planarBytes(picture)), vector.decodedMd5);
    decoder.reserve(vector.width * 2, vector.height * 2, format);
    decoder.decode(codestream, picture);
    EXPECT_EQ(test::md5Hex(planarBytes(picture)), vector.decodedMd5);
    decoder.reserve(vector.width, vector.height, 0);  // not a format it reserves for: ignored
    decoder.decode(codestream, picture);
    EXPECT_EQ(test::md5Hex(planarBytes(picture)), vector.decodedMd5);
}

// Each test takes its name from the vector's name; the same two tests also run over the format
// examples below.
INSTANTIATE_TEST_SUITE_P(SharedVectors, JxsVectorTest, ::testing::ValuesIn(test::jxsVectors()),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(FormatExamples, JxsVectorTest, ::testing::ValuesIn(test::jxsFormatExamples()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vexlor::xs
