// The tool's encoding side run for real: pattern -> encode -> decode -> psnr, and encode -> pack -> the VXLF
// frame decoder and the access-unit checks against each frame's own header, frame by frame.
#include "jpegxs/codec/jxs_decoder.h"
#include "jpegxs/jpegxs_checks.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "wire/vxlf_frame.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#ifdef XS_TOOL_BINARY

namespace vexlor::xs::test {
namespace {

// Puts the tool's path in front of the arguments as the program to run, so each test passes only
// the subcommand and its options; the result carries the exit code and the captured out and err
// text.
ProcessResult tool(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), XS_TOOL_BINARY);
    return runProcess(arguments);
}

// Copies the file's bytes into a byte vector, so sizes can be checked and the VXLF frames and
// codestreams can be read through a span.
std::vector<std::uint8_t> fileBytes(const std::filesystem::path& path) {
    const std::string bytes = readFileBytes(path);
    return {bytes.begin(), bytes.end()};
}

// Runs the tool with its output streams closed and returns its peak resident memory in KiB, or -1 when it failed.
long toolPeakResidentKib(std::vector<std::string> arguments) {
    // The path becomes argv[0] and is also the file posix_spawn runs; posix_spawn does no PATH
    // search, so it must be a real path.
    arguments.insert(arguments.begin(), XS_TOOL_BINARY);
    std::vector<char*> argv;
    // The pointers point into the strings held in arguments, so the vector must not change until
    // the spawn is done.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptors 1 and 2 are opened on /dev/null, so the child writes its output nowhere and no
    // pipe has to be drained while waiting.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    // The file actions are released whether or not the spawn worked; after a failure there is no
    // child to wait for.
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    rusage usage{};
    // wait4 returns the child's exit status and its resource usage together. A signal, a non-zero
    // exit or a failed wait all give -1, which the caller's ASSERT_GT then rejects.
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    // Linux reports ru_maxrss in kilobytes, the unit the caller's limit uses.
    return usage.ru_maxrss;
}

// Formats ending in le, such as yuv420p12le, hold each sample in a 16-bit little-endian word; the
// others use one byte a sample.
std::uint32_t decodedSampleBytes(const std::string& format) { return format.ends_with("le") ? 2 : 1; }

TEST(EncodeToolsTest, PatternsEncodeToExactBudgetsAndDecodeBackWithReportedPsnr) {
    TempDir dir;
    const std::string kinds[] = {"bars", "ramp", "zoneplate", "text", "noise", "motion"};
    for (const std::string& kind : kinds) {
        const std::string raw = (dir / (kind + ".yuv")).string();
        const std::string jxs = (dir / (kind + ".jxs")).string();
        const std::string back = (dir / (kind + ".back.yuv")).string();
        // The pattern writes 4 bytes a pixel, so each 256x72 picture is 73,728 bytes.
        ASSERT_EQ(tool({"pattern", "-o", raw, "--size", "256x72", "--frames", "3", "--kind", kind}).exitCode, 0);
        EXPECT_EQ(fileBytes(raw).size(), 3u * 256 * 72 * 4);
        const ProcessResult encoded = tool({"encode", "-i", raw, "-o", jxs, "--size", "256x72", "--bpp", "2.5"});
        ASSERT_EQ(encoded.exitCode, 0) << encoded.err;
        // 256*72 pixels at 2.5 bits is 18,432*25/80 = 5,760 bytes. Each picture fills its budget
        // exactly, whatever its content.
        EXPECT_EQ(fileBytes(jxs).size(), 3u * (256 * 72 * 25 / 80));  // 2.5 bpp, 5760 bytes each
        ASSERT_EQ(tool({"decode", "-i", jxs, "-o", back}).exitCode, 0);
        const ProcessResult psnr = tool({"psnr", "--size", "256x72", raw, back});
        ASSERT_EQ(psnr.exitCode, 0) << psnr.err;
        // Each picture gets its own JSON entry, with the last one at index 2, and then a summary
        // counting 3 pictures.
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
    // The output is one 128x32 picture, yet it is exactly the 41,708-byte budget: the file size
    // follows the rate, not the content.
    EXPECT_EQ(fileBytes(jxs).size(), 41'708u);
    // With no rate given the exit code is 64, the sysexits usage code.
    EXPECT_EQ(tool({"encode", "-i", raw, "-o", jxs, "--size", "128x32"}).exitCode, 64);
    // 0.01 bpp is 128*32*0.01/8, about 5 bytes, which is too small to encode. That is a run-time
    // failure, exit 1, and not a usage error.
    EXPECT_EQ(tool({"encode", "-i", raw, "-o", jxs, "--size", "128x32", "--bpp", "0.01"}).exitCode, 1);
}

// The input is read a picture at a time: a 200 MB file costs no more memory than one picture, and a file that
// ends inside a picture is refused unless the caller accepts leaving that part out.
TEST(EncodeToolsTest, InputIsReadAPictureAtATimeAndATrailingPartialPictureIsRefusedUnlessAllowed) {
    TempDir dir;
    const std::string big = (dir / "big.yuv").string();
    // One 1920x1080 picture is 8,294,400 bytes, so the 24-picture file is about 199 MB.
    const std::uintmax_t pictureBytes = 1920 * 1080 * 4;
    writeFileBytes(big, "");
    std::filesystem::resize_file(big, 24 * pictureBytes);  // sparse: grey pictures of zeros
    const long peakKib = toolPeakResidentKib(
        {"encode", "-i", big, "-o", (dir / "big.jxs").string(), "--size", "1920x1080", "--bpp", "3", "--frames", "2"});
    ASSERT_GT(peakKib, 0);
    // The 100 MiB limit is about half the file's size, so a run that loaded the whole input could
    // not pass.
    EXPECT_LT(peakKib, 100 * 1024) << "the whole file was read";
    // 1920*1080*3/8 = 777,600 bytes a picture; --frames 2 stops after two pictures.
    EXPECT_EQ(fileBytes(dir / "big.jxs").size(), 2u * 777'600);

    const std::string raw = (dir / "two.yuv").string();
    const std::string jxs = (dir / "two.jxs").string();
    ASSERT_EQ(tool({"pattern", "-o", raw, "--size", "128x32", "--frames", "3", "--kind", "ramp"}).exitCode, 0);
    // 2*16,384 + 1,000 = 33,768 bytes, which cuts the third picture short after 1,000 bytes.
    std::filesystem::resize_file(raw, 2 * 128 * 32 * 4 + 1000);  // two pictures and a part of one
    const ProcessResult refused = tool({"encode", "-i", raw, "-o", jxs, "--size", "128x32", "--bpp", "4"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("ends with a partial picture of 1000 bytes (a picture is 16384)"), std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("--allow-partial"), std::string::npos);
    // A refused run prints nothing on stdout.
    EXPECT_EQ(refused.out, "");

    const ProcessResult allowed =
        tool({"encode", "-i", raw, "-o", jxs, "--size", "128x32", "--bpp", "4", "--allow-partial"});
    ASSERT_EQ(allowed.exitCode, 0) << allowed.err;
    EXPECT_NE(allowed.err.find("ends with a partial picture of 1000 bytes"), std::string::npos) << allowed.err;
    // At 4 bpp, 128*32*4/8 = 2,048 bytes a picture. Only the two whole pictures are encoded, and
    // the warning still goes to stderr.
    EXPECT_EQ(fileBytes(jxs).size(), 2u * 2048);
    // Stopping before the partial picture never reaches it.
    const ProcessResult first =
        tool({"encode", "-i", raw, "-o", jxs, "--size", "128x32", "--bpp", "4", "--frames", "1"});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(first.err, "");
    // Asking for three pictures needs the partial one; without --allow-partial that fails with
    // exit 1.
    EXPECT_EQ(tool({"encode", "-i", raw, "-o", jxs, "--size", "128x32", "--bpp", "4", "--frames", "3"}).exitCode, 1);
}

// Every sampling and depth the tool names goes through encode and decode under FFmpeg's name for it, 8-bit
// samples as single bytes and deeper ones as 16-bit words.
TEST(EncodeToolsTest, EverySamplingAndDepthRoundTripsUnderItsFfmpegName) {
    TempDir dir;
    const std::string formats[] = {"yuv422p", "yuv444p", "yuv420p", "yuv422p10le", "yuv420p12le", "yuv444p12le"};
    for (const std::string& format : formats) {
        SCOPED_TRACE(format);
        const std::uint32_t sampleBytes = decodedSampleBytes(format);
        // Chroma samples for both planes together: 4:4:4 has two full planes, 4:2:2 two half-width
        // planes (96*32 in all), 4:2:0 two quarter planes (96*16 in all).
        const std::uint32_t chromaSamples =
            format.starts_with("yuv444") ? 2 * 96 * 32 : (format.starts_with("yuv422") ? 96 * 32 : 96 * 16);
        // For example yuv420p12le: 2*(3,072 + 1,536) = 9,216 bytes a picture.
        const std::size_t pictureBytes = sampleBytes * (96 * 32 + chromaSamples);
        // Smooth ramps of every sample size: the same bytes read as bytes or as words.
        std::string picture(2 * pictureBytes, '\0');
        for (std::size_t i = 0; i < picture.size(); ++i) {
            const std::size_t sample = i / sampleBytes;
            // Byte samples cycle through 40..135. A word sample has its low byte at 2*(sample%96)
            // and its high byte at 1, so it reads as 256..446, which fits both 10 and 12 bits.
            picture[i] = static_cast<char>(sampleBytes == 1 ? 40 + sample % 96 : (i % 2 == 0 ? sample % 96 * 2 : 1));
        }
        const std::string raw = (dir / "in.yuv").string();
        const std::string jxs = (dir / "in.jxs").string();
        const std::string back = (dir / "back.yuv").string();
        writeFileBytes(raw, picture);
        const ProcessResult encoded =
            tool({"encode", "-i", raw, "-o", jxs, "--size", "96x32", "--format", format, "--bpp", "6"});
        ASSERT_EQ(encoded.exitCode, 0) << encoded.err;
        // 96*32*6/8 = 2,304 bytes a picture, the same for every sampling and depth.
        EXPECT_EQ(fileBytes(jxs).size(), 2u * 96 * 32 * 6 / 8);
        const ProcessResult decoded = tool({"decode", "-i", jxs, "-o", back});
        ASSERT_EQ(decoded.exitCode, 0) << decoded.err;
        // The decoder reports the same format name the picture was encoded from, so sampling and
        // depth survive in the stream.
        EXPECT_NE(decoded.out.find("\"format\":\"" + format + "\""), std::string::npos) << decoded.out;
        // The decoded file is as large as the input, so samples come back in the same layout.
        EXPECT_EQ(fileBytes(back).size(), picture.size());
        const ProcessResult psnr = tool({"psnr", "--size", "96x32", "--format", format, raw, back});
        ASSERT_EQ(psnr.exitCode, 0) << psnr.err;
        EXPECT_NE(psnr.out.find("{\"pictures\":2,\"mean\":{\"y\":"), std::string::npos) << psnr.out;
    }
    EXPECT_EQ(
        tool({"encode", "-i", "x", "-o", "y", "--size", "96x32", "--format", "yuv422p8le", "--bpp", "3"}).exitCode, 64);
    // 4:2:0 halves the chroma height, and 31 rows do not halve, so this is a usage error too.
    EXPECT_EQ(tool({"encode", "-i", "x", "-o", "y", "--size", "96x31", "--format", "yuv420p", "--bpp", "3"}).exitCode,
              64);
}

// A picture too small for the default decomposition's headers at its rate takes the deepest one that fits and
// says which; levels the caller fixed are kept, and fail as before.
TEST(EncodeToolsTest, ABudgetTooSmallForTheDefaultLevelsTakesTheDeepestThatFitsAndSaysSo) {
    TempDir dir;
    const std::string raw = (dir / "small.yuv").string();
    const std::string jxs = (dir / "small.jxs").string();
    ASSERT_EQ(tool({"pattern", "-o", raw, "--size", "66x20", "--frames", "2", "--kind", "zoneplate"}).exitCode, 0);
    // 66*20*3/8 = 495 bytes a picture.
    const ProcessResult chosen = tool({"encode", "-i", raw, "-o", jxs, "--size", "66x20", "--bpp", "3"});
    ASSERT_EQ(chosen.exitCode, 0) << chosen.err;
    EXPECT_NE(chosen.err.find("levels 5,2 cannot always fit 495 bytes a picture; using levels "), std::string::npos)
        << chosen.err;
    EXPECT_EQ(fileBytes(jxs).size(), 2u * 495);
    const ProcessResult info = tool({"info", "-i", jxs});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    const std::size_t using_ = chosen.err.find("using levels ");
    ASSERT_NE(using_, std::string::npos);
    // Skips the 13 characters of "using levels " and takes the 3 characters of the form X,Y that
    // follow, so single-digit levels are assumed.
    const std::string levels = chosen.err.substr(using_ + 13, 3);
    // The codestream header must record the same decomposition the message named.
    EXPECT_NE(info.out.find("\"levelsX\":" + levels.substr(0, 1) + ",\"levelsY\":" + levels.substr(2, 1)),
              std::string::npos)
        << info.out << " for " << levels;
    ASSERT_EQ(tool({"decode", "-i", jxs, "-o", (dir / "back.yuv").string()}).exitCode, 0);

    const ProcessResult fixed =
        tool({"encode", "-i", raw, "-o", jxs, "--size", "66x20", "--bpp", "3", "--levels", "5,2"});
    // When --levels fixes the decomposition there is no fallback: the run fails with exit 1.
    EXPECT_EQ(fixed.exitCode, 1);
    EXPECT_NE(fixed.err.find("the bit rate is too low for this picture"), std::string::npos) << fixed.err;
    // A budget the default fits says nothing.
    const ProcessResult roomy = tool({"encode", "-i", raw, "-o", jxs, "--size", "66x20", "--bpp", "12"});
    ASSERT_EQ(roomy.exitCode, 0) << roomy.err;
    // When the default levels fit, nothing is written to stderr.
    EXPECT_EQ(roomy.err, "");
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
        // Each frame is decoded from the current offset; the span runs to the end of the stream,
        // and the frame's own length marks where it stops.
        const VxlfFrame frame = decodeVxlfFrame(std::span(stream).subspan(offset));
        EXPECT_EQ(frame.header.frameId, expectedId);
        EXPECT_EQ(frame.header.profileId, "studio-a");
        EXPECT_EQ(frame.header.fpsNumerator, 60000u);
        EXPECT_EQ(frame.header.fpsDenominator, 1001u);
        EXPECT_EQ(frame.header.width, 320u);
        EXPECT_EQ(frame.header.height, 180u);
        // Every frame must carry the same fixed header values; the codes are compared only as
        // numbers.
        EXPECT_EQ(frame.header.bitDepth, 10);
        EXPECT_EQ(frame.header.chromaCode, 1);
        EXPECT_EQ(frame.header.pixelFormatCode, 1);
        EXPECT_EQ(frame.header.colorPrimariesCode, 1);
        EXPECT_EQ(frame.header.transferCode, 1);
        EXPECT_EQ(frame.header.matrixCode, 1);
        EXPECT_EQ(frame.header.colorRangeCode, 1);
        // Each payload is checked against the header of the frame that carries it.
        EXPECT_NO_THROW(checkJpegXsAccessUnit(frame.payload, &frame.header));
        const JxsImageInfo info = probeJxsCodestream(frame.payload);
        EXPECT_EQ(info.codestreamBytes, frame.payload.size());
        // 320*180*3/8 = 21,600 bytes: the frame carries the encoded picture at its full 3 bpp
        // budget.
        EXPECT_EQ(info.codestreamBytes, 320u * 180 * 3 / 8);
        payloads.push_back(frame.payload);
        // Compares each payload with the one four frames back, so frame 5 matches frame 1. For the
        // first four frames the index points at the payload itself.
        EXPECT_EQ(payloads.back(), payloads[payloads.size() > 4 ? payloads.size() - 5 : payloads.size() - 1]);
        // frameLength moves the offset past the whole frame to the start of the next one.
        offset += frame.header.frameLength;
        ++expectedId;
    }
    // Frame ids ran from 1 to 10, so exactly ten frames were read.
    EXPECT_EQ(expectedId, 11u);
    // Adjacent motion pictures differ, so the four-frame repeat check cannot pass just because
    // every payload is the same.
    EXPECT_NE(payloads[0], payloads[1]);
}

}  // namespace
}  // namespace vexlor::xs::test

#endif
