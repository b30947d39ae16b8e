/*
 * Tests readPublishTarget by writing JSON text to a file in a temporary directory and checking
 * either the parsed PublishTarget fields or the exception message. The fixture's read method
 * writes the document and parses it. failureOf reduces any outcome to one string, so each table
 * row compares a single value. The tests cover the order in which violations are reported, the
 * chunkBytes default, and the defaults and copying of every key.
 */
#include <gtest/gtest.h>

#include <string>

#include "relay/publish_target.h"
#include "support/temp_dir.h"

namespace vexlor::xs {
namespace {

// Expected when a member has the wrong JSON type or form, such as a negative or fractional number,
// null, a number where a boolean belongs, or an embedded NUL, rather than a value out of range.
constexpr const char* kInvalid = "Invalid native worker configuration.";

class PublishTargetDocument : public ::testing::Test {
protected:
    PublishTarget read(const std::string& json) {
        // The file name never changes, so each call overwrites the document that the previous read
        // left in the fixture's directory.
        test::writeFileBytes(dir_ / "target.json", json);
        return readPublishTarget(dir_ / "target.json");
    }

    // Only exceptions derived from std::exception are caught; anything else would escape and fail
    // the test outright.
    std::string failureOf(const std::string& json) {
        try {
            read(json);
        } catch (const std::exception& failure) {
            return failure.what();
        }
        // A sentinel that no expected message equals, so a document that is wrongly accepted fails
        // the comparison with a readable value.
        return "no failure";
    }

    test::TempDir dir_;
};

TEST_F(PublishTargetDocument, ReportsTheFirstViolationInKeyOrder) {
    // A valid input and output pair that later rows prepend, so only the member under test can be
    // at fault.
    const std::string io = "\"inputPath\":\"in\",\"outputPath\":\"out\"";
    // Rows with two faults show the check order. chunkBytes 0 together with closeDelayMs 5001
    // reports chunkBytes. framePacing true with maxBytesPerSecond 0 reports the combination, not
    // the zero rate. Both inputPath and inputUrl present reports the exactly-one rule even though
    // inputUrl is empty.
    const struct {
        std::string json;
        const char* failure;
    } cases[] = {
        {"{\"inputPath\":\"a\",\"inputUrl\":\"\",\"outputPath\":\"out\"}",
         "Publish target must include exactly one of inputPath or inputUrl."},
        {"{\"outputPath\":\"\",\"outputUrl\":\"\"}",
         "Publish target must include exactly one of inputPath or inputUrl."},
        {"{\"inputPath\":\"\"}", "Publish input must not be empty."},
        {"{\"inputUrl\":\"\",\"outputPath\":\"out\"}", "Publish input must not be empty."},
        {"{\"inputPath\":\"in\"}", "Publish target must include exactly one of outputPath or outputUrl."},
        {"{\"inputPath\":\"in\",\"outputPath\":\"o\",\"outputUrl\":\"tcp://x\"}",
         "Publish target must include exactly one of outputPath or outputUrl."},
        {"{\"inputPath\":\"in\",\"outputUrl\":\"\"}", "Publish output must not be empty."},
        {"{" + io + ",\"chunkBytes\":0}", "Publish target chunkBytes must be between 1 and 1048576."},
        {"{" + io + ",\"chunkBytes\":1048577}", "Publish target chunkBytes must be between 1 and 1048576."},
        {"{" + io + ",\"maxBytesPerSecond\":0}", "Publish target maxBytesPerSecond must be greater than 0."},
        {"{" + io + ",\"framePacing\":true,\"maxBytesPerSecond\":0}",
         "Publish target cannot combine framePacing=true with maxBytesPerSecond byte pacing."},
        {"{" + io + ",\"framePacing\":true,\"maxBytesPerSecond\":100}",
         "Publish target cannot combine framePacing=true with maxBytesPerSecond byte pacing."},
        {"{" + io + ",\"closeDelayMs\":5001}", "Publish closeDelayMs exceeds the 5 s transport-test bound."},
        {"{" + io + ",\"chunkBytes\":0,\"closeDelayMs\":5001}",
         "Publish target chunkBytes must be between 1 and 1048576."},
        {"{" + io + ",\"chunkBytes\":-1}", kInvalid},
        {"{" + io + ",\"closeDelayMs\":1.5}", kInvalid},
        {"{" + io + ",\"timingWarmupFrames\":null}", kInvalid},
        {"{" + io + ",\"framePacing\":1}", kInvalid},
        {"{" + io + ",\"telemetryPath\":\"a\\u0000b\"}", kInvalid},
        {"{\"inputPath\":7,\"outputPath\":\"out\"}", kInvalid},
        {"{\"inputUrl\":null}", kInvalid},
    };
    for (const auto& testCase : cases) {
        // Prints the failing document next to any mismatch, so the row is identified.
        SCOPED_TRACE(testCase.json);
        EXPECT_EQ(failureOf(testCase.json), testCase.failure);
    }
    // An empty object fails on the input rule, the first check in the sequence.
    EXPECT_EQ(failureOf("{}"), "Publish target must include exactly one of inputPath or inputUrl.");
    std::string missing = "no failure";
    // This path is never written, so opening fails and must give a message distinct from the one
    // for invalid content.
    try {
        readPublishTarget(dir_ / "missing.json");
    } catch (const std::exception& failure) {
        missing = failure.what();
    }
    EXPECT_EQ(missing, "Cannot open native worker configuration.");
}

TEST_F(PublishTargetDocument, ChunkBytesDefaultFollowsModeAndOutput) {
    const struct {
        std::string members;
        std::uint64_t chunkBytes;
    } cases[] = {
        {"\"outputUrl\":\"srt://127.0.0.1:9000\"", 1'316},
        {"\"outputUrl\":\"srt://127.0.0.1:9000\",\"framePacing\":true", 65'536},
        {"\"outputUrl\":\"SRT://127.0.0.1:9000\"", 65'536},
        {"\"outputUrl\":\"srt:/\"", 65'536},
        {"\"outputUrl\":\"tcp://127.0.0.1:9000\"", 65'536},
        {"\"outputPath\":\"srt://not-a-url\"", 65'536},
        {"\"outputUrl\":\"srt://127.0.0.1:9000\",\"chunkBytes\":1", 1},
        {"\"outputPath\":\"out\",\"chunkBytes\":1048576", 1'048'576},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.members);
        // Each document adds inputPath "in", so only the output and pacing members vary.
        EXPECT_EQ(read("{\"inputPath\":\"in\"," + testCase.members + "}").chunkBytes, testCase.chunkBytes);
    }
}

TEST_F(PublishTargetDocument, AppliesDefaultsAndCopiesEveryKey) {
    // Only the required members plus an empty telemetryPath, which is accepted, so every other
    // field shows its default. flushEveryFrame is the one that defaults to true.
    const PublishTarget defaults =
        read("{\"inputUrl\":\"tcp://127.0.0.1:1\",\"outputPath\":\"out.vxlf\",\"telemetryPath\":\"\"}");
    EXPECT_TRUE(defaults.inputPath.empty());
    EXPECT_EQ(defaults.inputUrl, "tcp://127.0.0.1:1");
    EXPECT_EQ(defaults.outputPath, "out.vxlf");
    EXPECT_TRUE(defaults.outputUrl.empty());
    EXPECT_TRUE(defaults.telemetryPath.empty());
    EXPECT_FALSE(defaults.framePacing);
    EXPECT_TRUE(defaults.flushEveryFrame);
    EXPECT_EQ(defaults.timingWarmupFrames, 0u);
    EXPECT_EQ(defaults.maxBytesPerSecond, 0u);
    EXPECT_EQ(defaults.closeDelayMs, 0u);

    const PublishTarget full = read(
        "{\"inputPath\":\"d\\u00e9j\\u00e0/in.vxlf\",\"outputUrl\":\"srt://127.0.0.1:9000?mode=listener\","
        "\"telemetryPath\":\"t/tel.jsonl\",\"flushEveryFrame\":false,\"timingWarmupFrames\":18446744073709551615,"
        "\"maxBytesPerSecond\":1000,\"closeDelayMs\":5000,\"unknownKey\":\"not read\"}");
    EXPECT_EQ(full.inputPath, "d\xC3\xA9j\xC3\xA0/in.vxlf");
    EXPECT_EQ(full.outputUrl, "srt://127.0.0.1:9000?mode=listener");
    EXPECT_EQ(full.telemetryPath, "t/tel.jsonl");
    EXPECT_FALSE(full.flushEveryFrame);
    EXPECT_EQ(full.timingWarmupFrames, 18446744073709551615u);
    EXPECT_EQ(full.maxBytesPerSecond, 1000u);
    EXPECT_EQ(full.closeDelayMs, 5000u);
    EXPECT_EQ(full.chunkBytes, 1'316u);
}

}  // namespace
}  // namespace vexlor::xs
