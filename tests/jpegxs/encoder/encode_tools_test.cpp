// The tool's encoding side run for real: pattern -> encode -> decode -> psnr, and encode -> pack -> the VXLF
// frame decoder and the access-unit checks against each frame's own header, frame by frame.
#include "jpegxs/codec/jxs_decoder.h"
#include "jpegxs/jpegxs_checks.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "wire/vxlf_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifdef XS_TOOL_BINARY

namespace vexlor::xs::test {
namespace {

ProcessResult tool(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), XS_TOOL_BINARY);
    return runProcess(arguments);
}

std::vector<std::uint8_t> fileBytes(const std::filesystem::path& path) {
    const std::string bytes = readFileBytes(path);
    return {bytes.begin(), bytes.end()};
}

TEST(EncodeToolsTest, PatternsEncodeToExactBudgetsAndDecodeBackWithReportedPsnr) {
    TempDir dir;
    const std::string kinds[] = {"bars", "ramp", "zoneplate", "text", "noise", "motion"};
    for (const std::string& kind : kinds) {
        const std::string raw = (dir / (kind + ".yuv")).string();
        const std::string jxs = (dir / (kind + ".jxs")).string();
        const std::string back = (dir / (kind + ".back.yuv")).string();
        ASSERT_EQ(tool({"pattern", "-o", raw, "--size", "256x72", "--frames", "3", "--kind", kind}).exitCode, 0);
        EXPECT_EQ(fileBytes(raw).size(), 3u * 256 * 72 * 4);
        const ProcessResult encoded = tool({"encode", "-i", raw, "-o", jxs, "--size", "256x72", "--bpp", "2.5"});
        ASSERT_EQ(encoded.exitCode, 0) << encoded.err;
        EXPECT_EQ(fileBytes(jxs).size(), 3u * (256 * 72 * 25 / 80));  // 2.5 bpp, 5760 bytes each
        ASSERT_EQ(tool({"decode", "-i", jxs, "-o", back}).exitCode, 0);
        const ProcessResult psnr = tool({"psnr", "--size", "256x72", raw, back});
        ASSERT_EQ(psnr.exitCode, 0) << psnr.err;
        EXPECT_NE(psnr.out.find("{\"picture\":2,\"y\":"), std::string::npos) << psnr.out;
        EXPECT_NE(psnr.out.find("{\"pictures\":3,\"mean\":{\"y\":"), std::string::npos) << psnr.out;
    }
    // Motion moves: its first and second pictures differ.
    const auto motion = fileBytes(dir / "motion.yuv");
    const std::size_t pictureBytes = 256 * 72 * 4;
    EXPECT_NE(std::vector(motion.begin(), motion.begin() + pictureBytes),
              std::vector(motion.begin() + pictureBytes, motion.begin() + 2 * pictureBytes));
}

TEST(EncodeToolsTest, PsnrOfIdenticalFilesIsNullAndBitRateSetsTheBudget) {
    TempDir dir;
    const std::string raw = (dir / "bars.yuv").string();
    const std::string jxs = (dir / "bars.jxs").string();
    ASSERT_EQ(tool({"pattern", "-o", raw, "--size", "128x32", "--frames", "1", "--kind", "bars"}).exitCode, 0);
    const ProcessResult same = tool({"psnr", "--size", "128x32", raw, raw});
    EXPECT_NE(same.out.find("\"weighted\":null"), std::string::npos) << same.out;
    // 10 Mbit/s at 30000/1001: 41,708 bytes a picture, truncated.
    const ProcessResult encoded = tool({"encode", "-i", raw, "-o", jxs, "--size", "128x32", "--bitrate", "10000000",
                                        "--fps", "30000/1001", "--quantizer", "deadzone"});
    ASSERT_EQ(encoded.exitCode, 0) << encoded.err;
    EXPECT_EQ(fileBytes(jxs).size(), 41'708u);
    EXPECT_EQ(tool({"encode", "-i", raw, "-o", jxs, "--size", "128x32"}).exitCode, 64);
    EXPECT_EQ(tool({"encode", "-i", raw, "-o", jxs, "--size", "128x32", "--bpp", "0.01"}).exitCode, 1);
}

// Four pictures packed into ten frames: the pictures repeat in turn under new frame ids.
TEST(EncodeToolsTest, PackedStreamPassesTheFrameDecoderAndTheAccessUnitChecksFrameByFrame) {
    TempDir dir;
    const std::string raw = (dir / "motion.yuv").string();
    const std::string jxs = (dir / "motion.jxs").string();
    const std::string vxlf = (dir / "motion.vxlf").string();
    ASSERT_EQ(tool({"pattern", "-o", raw, "--size", "320x180", "--frames", "4", "--kind", "motion"}).exitCode, 0);
    ASSERT_EQ(tool({"encode", "-i", raw, "-o", jxs, "--size", "320x180", "--bpp", "3"}).exitCode, 0);
    const ProcessResult packed =
        tool({"pack", "-i", jxs, "-o", vxlf, "--fps", "60000/1001", "--profile", "studio-a", "--frames", "10"});
    ASSERT_EQ(packed.exitCode, 0) << packed.err;
    EXPECT_EQ(packed.out, "{\"frames\":10}\n");

    const std::vector<std::uint8_t> stream = fileBytes(vxlf);
    std::size_t offset = 0;
    std::uint64_t expectedId = 1;
    std::vector<std::vector<std::uint8_t>> payloads;
    while (offset < stream.size()) {
        const VxlfFrame frame = decodeVxlfFrame(std::span(stream).subspan(offset));
        EXPECT_EQ(frame.header.frameId, expectedId);
        EXPECT_EQ(frame.header.profileId, "studio-a");
        EXPECT_EQ(frame.header.fpsNumerator, 60000u);
        EXPECT_EQ(frame.header.fpsDenominator, 1001u);
        EXPECT_EQ(frame.header.width, 320u);
        EXPECT_EQ(frame.header.height, 180u);
        EXPECT_EQ(frame.header.bitDepth, 10);
        EXPECT_EQ(frame.header.chromaCode, 1);
        EXPECT_EQ(frame.header.pixelFormatCode, 1);
        EXPECT_EQ(frame.header.colorPrimariesCode, 1);
        EXPECT_EQ(frame.header.transferCode, 1);
        EXPECT_EQ(frame.header.matrixCode, 1);
        EXPECT_EQ(frame.header.colorRangeCode, 1);
        EXPECT_NO_THROW(checkJpegXsAccessUnit(frame.payload, &frame.header));
        const JxsImageInfo info = probeJxsCodestream(frame.payload);
        EXPECT_EQ(info.codestreamBytes, frame.payload.size());
        EXPECT_EQ(info.codestreamBytes, 320u * 180 * 3 / 8);
        payloads.push_back(frame.payload);
        EXPECT_EQ(payloads.back(), payloads[payloads.size() > 4 ? payloads.size() - 5 : payloads.size() - 1]);
        offset += frame.header.frameLength;
        ++expectedId;
    }
    EXPECT_EQ(expectedId, 11u);
    EXPECT_NE(payloads[0], payloads[1]);
}

}  // namespace
}  // namespace vexlor::xs::test

#endif
