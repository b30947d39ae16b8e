// orvane-xs-tool's decoding commands, run as the real binary on the shared vectors.
#include <gtest/gtest.h>

#include <sstream>

#include "jxs_test_vectors.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace vexlor::xs {
namespace {

// XS_TOOL_BINARY is fixed at build time, so every test runs the built tool as a separate process
// and checks its exit code, stdout and stderr.
std::string toolBinary() { return XS_TOOL_BINARY; }

std::string vectorPath(const test::JxsVector& vector) {
    return std::string(XS_TEST_DATA_DIR) + "/jpegxs/" + vector.name + ".jxs";
}

// Copies the file's contents into a byte vector so that md5Hex can take them as a span.
std::vector<std::uint8_t> fileBytes(const std::filesystem::path& path) {
    const std::string bytes = test::readFileBytes(path);
    return {bytes.begin(), bytes.end()};
}

// Counts only newline characters, so a final line without '\n' is not counted. The tests use this
// to expect one output line per picture.
std::size_t lineCount(const std::string& text) {
    std::size_t lines = 0;
    for (const char c : text) {
        lines += c == '\n' ? 1 : 0;
    }
    return lines;
}

TEST(OrvaneXsTool, DecodeReproducesEveryVector) {
    const test::TempDir directory;
    for (const test::JxsVector& vector : test::jxsVectors()) {
        SCOPED_TRACE(vector.name);
        // The same path is reused for every vector, and each decode overwrites it before it is
        // hashed.
        const auto output = directory / "out.yuv";
        const test::ProcessResult run =
            test::runProcess({toolBinary(), "decode", "-i", vectorPath(vector), "-o", output.string()});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(lineCount(run.out), 1u);
        // The trailing comma keeps a short width from matching a longer one. Without it,
        // "width":64 would also match inside "width":640.
        EXPECT_NE(run.out.find("\"width\":" + std::to_string(vector.width) + ","), std::string::npos) << run.out;
        EXPECT_EQ(test::md5Hex(fileBytes(output)), vector.decodedMd5);
    }
}

TEST(OrvaneXsTool, DecodeAndInfoWalkConcatenatedCodestreams) {
    const test::TempDir directory;
    const auto& vectors = test::jxsVectors();
    // Indices 0, 3 and 12 are p01 (64x32 4:2:2), p04 (64x32 4:4:4) and p13 (130x17).
    const test::JxsVector* chosen[] = {&vectors[0], &vectors[3], &vectors[12]};  // 4:2:2, 4:4:4, odd height
    std::string joined;
    std::vector<std::uint8_t> expected;
    for (const auto* vector : chosen) {
        // The files are appended with no separator, so the tool has to find where each codestream
        // ends on its own.
        joined += test::readFileBytes(vectorPath(*vector));
    }
    test::writeFileBytes(directory / "three.jxs", joined);

    const test::ProcessResult decode =
        test::runProcess({toolBinary(), "decode", "-i", (directory / "three.jxs").string(), "-o",
                          (directory / "three.yuv").string(), "--threads", "2"});
    ASSERT_EQ(decode.exitCode, 0) << decode.err;
    // Expects one stdout line for each of the three pictures.
    EXPECT_EQ(lineCount(decode.out), 3u);
    // Each picture's planes follow the previous one's: compare piecewise against the single decodes.
    const std::vector<std::uint8_t> all = fileBytes(directory / "three.yuv");
    std::size_t offset = 0;
    for (const auto* vector : chosen) {
        // Two bytes per sample, times a plane factor: 4:4:4 has three full planes, while 4:2:2
        // luma plus two half-width chroma planes add up to two. Traced: p01 is 64*32*2*2 = 8192,
        // p04 is 64*32*2*3 = 12288, and p13 is 130*17*2*2 = 8840.
        const std::size_t bytes = std::size_t{vector->width} * vector->height * 2 * (vector->is444 ? 3 : 2);
        // Stops the test before subspan would read past the decoded data.
        ASSERT_LE(offset + bytes, all.size());
        EXPECT_EQ(test::md5Hex(std::span(all).subspan(offset, bytes)), vector->decodedMd5) << vector->name;
        offset += bytes;
    }
    // The output must hold nothing beyond the three pictures.
    EXPECT_EQ(offset, all.size());

    const test::ProcessResult info = test::runProcess({toolBinary(), "info", "-i", (directory / "three.jxs").string()});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    EXPECT_EQ(lineCount(info.out), 3u);
    // With no separators, picture 2 starts at the sum of the first two files' sizes, 1536, and
    // that file is 829 bytes.
    EXPECT_NE(info.out.find("\"picture\":2,\"offset\":1536,\"bytes\":829,"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("\"width\":130,\"height\":17,"), std::string::npos);
    // The second component is subsampled horizontally only (sx 2, sy 1), as 4:2:2 chroma is.
    EXPECT_NE(info.out.find("\"components\":[{\"bitDepth\":10,\"sx\":1,\"sy\":1},{\"bitDepth\":10,\"sx\":2,\"sy\":1}"),
              std::string::npos);
}

// Index 15 is p16, the 640x360 vector. The output must report all three timed pictures, the thread
// count and the size.
TEST(OrvaneXsTool, BenchDecodeReportsItsRate) {
    const test::ProcessResult run = test::runProcess(
        {toolBinary(), "bench-decode", "-i", vectorPath(test::jxsVectors()[15]), "--threads", "2", "--count", "3"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("{\"pictures\":3,\"threads\":2,\"width\":640,\"height\":360,"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("\"msPerPicture\":"), std::string::npos);
}

// An empty file or one without a codestream is the wrong input, not a stream of no pictures.
TEST(OrvaneXsTool, InputWithoutACodestreamIsAnErrorForEveryReader) {
    const test::TempDir directory;
    test::writeFileBytes(directory / "empty.jxs", "");
    // 300 copies of a single byte value, expected to hold no codestream.
    test::writeFileBytes(directory / "garbage.jxs", std::string(300, '\x5a'));
    for (const char* name : {"empty.jxs", "garbage.jxs"}) {
        const std::string input = (directory / name).string();
        const auto output = directory / "out.yuv";
        const std::vector<std::vector<std::string>> commands = {
            {toolBinary(), "decode", "-i", input, "-o", output.string()},
            {toolBinary(), "info", "-i", input},
            {toolBinary(), "bench-decode", "-i", input, "--count", "1"},
        };
        for (const auto& command : commands) {
            SCOPED_TRACE(std::string(name) + " " + command[1]);
            const test::ProcessResult run = test::runProcess(command);
            // Bad input must give exit code 1, nothing on stdout and the message on stderr, for
            // every reader alike.
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_EQ(run.out, "");
            EXPECT_NE(run.err.find("the input holds no codestream"), std::string::npos) << run.err;
        }
        // Decode must not create its output file when there is nothing to decode. Because both
        // inputs share this path, the check runs after each one.
        EXPECT_FALSE(std::filesystem::exists(output));
    }
}

TEST(OrvaneXsTool, RefusesBadInputAndBadUsage) {
    const test::TempDir directory;
    std::string damaged = test::readFileBytes(vectorPath(test::jxsVectors()[0]));
    // Dropping the last 10 bytes truncates the first vector's codestream.
    damaged.resize(damaged.size() - 10);
    test::writeFileBytes(directory / "damaged.jxs", damaged);
    const test::ProcessResult bad = test::runProcess(
        {toolBinary(), "decode", "-i", (directory / "damaged.jxs").string(), "-o", (directory / "x.yuv").string()});
    EXPECT_EQ(bad.exitCode, 1);
    // The error names the failing picture's index and its byte offset in the input before the
    // codec's message.
    EXPECT_NE(bad.err.find("picture 0 at byte 0: JPEG XS"), std::string::npos) << bad.err;

    // Usage errors exit with 64 rather than 1: decode without -o, --threads 0, or an unknown
    // command.
    EXPECT_EQ(test::runProcess({toolBinary(), "decode", "-i", vectorPath(test::jxsVectors()[0])}).exitCode, 64);
    // The input "x" is never created, yet the expected code is still the usage one.
    EXPECT_EQ(test::runProcess({toolBinary(), "bench-decode", "-i", "x", "--threads", "0"}).exitCode, 64);
    EXPECT_EQ(test::runProcess({toolBinary(), "no-such-command"}).exitCode, 64);
}

}  // namespace
}  // namespace vexlor::xs
