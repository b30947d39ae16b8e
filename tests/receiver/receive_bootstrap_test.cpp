/*
 * Checks readReceiveBootstrap, which reads the receive command's JSON bootstrap file. A
 * parameterized suite gives it one bad document per case and requires the exact runtime_error
 * text. A second test reads a minimal document and a full one, and checks the defaults and
 * boundary values.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>

#include "receiver/receive_bootstrap.h"
#include "support/temp_dir.h"

namespace vexlor::xs {
namespace {

struct RejectCase {
    std::string name;
    std::string document;
    std::string message;
    // Lets gtest print a case by its name when an assertion fails.
    friend std::ostream& operator<<(std::ostream& out, const RejectCase& c) { return out << c.name; }
};

// Sentinel document: no file is written, so the reader meets a path that does not exist.
const std::string kNoFile = "(no file)";

class ReceiveBootstrapRejects : public ::testing::TestWithParam<RejectCase> {};

TEST_P(ReceiveBootstrapRejects, WithItsMessage) {
    test::TempDir dir;
    if (GetParam().document != kNoFile) {
        test::writeFileBytes(dir / "bootstrap.json", GetParam().document);
    }
    try {
        readReceiveBootstrap(dir / "bootstrap.json");
        // Reached only when the reader threw nothing.
        FAIL() << "accepted";
    } catch (const std::runtime_error& failure) {
        EXPECT_STREQ(failure.what(), GetParam().message.c_str());
    }
}

// The generic message shared by type, range and parse faults.
const std::string kInvalid = "Invalid native worker configuration.";

// Having both inputs fails the count check before either is checked for emptiness. 4294967296 is
// 2^32, one past the widest width the next test accepts. An empty file fails parsing with the
// generic message, while a missing one fails opening. The lambda names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Bootstrap, ReceiveBootstrapRejects,
    ::testing::Values(
        RejectCase{"NoInput", R"({"telemetryPath":""})",
                   "Receive bootstrap must include exactly one of inputPath or inputUrl."},
        RejectCase{"BothInputsEvenIfOneEmpty", R"({"inputPath":"a","inputUrl":"","telemetryPath":""})",
                   "Receive bootstrap must include exactly one of inputPath or inputUrl."},
        RejectCase{"EmptyInputPath", R"({"inputPath":"","telemetryPath":""})", "Receive input must not be empty."},
        RejectCase{"EmptyInputUrl", R"({"inputUrl":"","telemetryPath":""})", "Receive input must not be empty."},
        RejectCase{"NoTelemetryPath", R"({"inputPath":"a"})", kInvalid},
        RejectCase{"InputOfWrongKind", R"({"inputPath":1,"telemetryPath":""})", kInvalid},
        RejectCase{"NullBoolean", R"({"inputPath":"a","telemetryPath":"","decodeJpegXs":null})", kInvalid},
        RejectCase{"WidthAbove32Bits", R"({"inputPath":"a","telemetryPath":"","expectedWidth":4294967296})", kInvalid},
        RejectCase{"NegativeFrames", R"({"inputPath":"a","telemetryPath":"","expectedFrames":-1})", kInvalid},
        RejectCase{"RenderWithoutDecode", R"({"inputPath":"a","telemetryPath":"","renderWindow":true})",
                   "renderWindow requires decodeJpegXs=true."},
        // The combination is checked last, so a type fault of a later key wins.
        RejectCase{"TypeFaultBeforeCombination",
                   R"({"inputPath":"a","telemetryPath":"","renderWindow":true,"windowTitle":5})", kInvalid},
        RejectCase{"EmptyFile", "", kInvalid},
        RejectCase{"MissingFile", kNoFile, "Cannot open native worker configuration."}),
    [](const auto& info) { return info.param.name; });

// Keys left out read as defaults: strictTiming true, the stock window title, an empty pixel
// format, and an unset expectedFrames that tests false.
TEST(ReceiveBootstrap, DefaultsAndAcceptedValues) {
    test::TempDir dir;
    test::writeFileBytes(dir / "a.json", R"({"inputPath":"in.vxlf","telemetryPath":""})");
    const ReceiveBootstrap defaults = readReceiveBootstrap(dir / "a.json");
    EXPECT_EQ(defaults.inputPath, "in.vxlf");
    EXPECT_TRUE(defaults.inputUrl.empty());
    EXPECT_TRUE(defaults.telemetryPath.empty());
    EXPECT_FALSE(defaults.expectedFrames);
    EXPECT_FALSE(defaults.decodeJpegXs);
    EXPECT_FALSE(defaults.renderWindow);
    EXPECT_TRUE(defaults.strictTiming);
    EXPECT_EQ(defaults.timingWarmupFrames, 0u);
    EXPECT_EQ(defaults.windowTitle, "Vexlor XS Worker");
    EXPECT_EQ(defaults.expectedPixelFormat, "");

    // Every key is set. 4294967295 (2^32 - 1) is accepted as a width, and empty strings are
    // accepted for expectedPixelFormat and windowTitle, the latter replacing the default title.
    test::writeFileBytes(dir / "b.json", R"({"inputUrl":"srt://127.0.0.1:9000?mode=caller","telemetryPath":"t/x.jsonl",
        "expectedFrames":30,"decodeJpegXs":true,"renderWindow":true,"strictTiming":false,"timingWarmupFrames":5,
        "expectedDecodedFrames":0,"expectedWidth":4294967295,"expectedHeight":1080,"expectedPixelFormat":"",
        "windowTitle":""})");
    const ReceiveBootstrap full = readReceiveBootstrap(dir / "b.json");
    EXPECT_EQ(full.inputUrl, "srt://127.0.0.1:9000?mode=caller");
    EXPECT_TRUE(full.inputPath.empty());
    EXPECT_EQ(full.telemetryPath, "t/x.jsonl");
    EXPECT_EQ(full.expectedFrames, 30u);
    EXPECT_TRUE(full.renderWindow);
    EXPECT_FALSE(full.strictTiming);
    EXPECT_EQ(full.timingWarmupFrames, 5u);
    EXPECT_EQ(full.expectedDecodedFrames, 0u);
    EXPECT_EQ(full.expectedWidth, 4294967295u);
    EXPECT_EQ(full.expectedHeight, 1080u);
    EXPECT_EQ(full.windowTitle, "");
}

}  // namespace
}  // namespace vexlor::xs
