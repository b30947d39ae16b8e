/*
 * Runs the worker binary as a child process with scripted argument lists and compares its exit
 * code, standard output and standard error byte for byte. Each CommandLineCase row is run by
 * putting the binary path in front of its arguments and passing the list to runProcess. The rows
 * cover version dispatch, usage text with exit code 64 for unknown or differently cased commands,
 * missing-flag errors with exit code 1, UTF-8 checks on arguments, and the 32,767 UTF-16 unit
 * limit per argument. The FlagLookup suite runs the same way but checks only which path the worker
 * tried to open.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/process.h"

namespace vexlor::xs {
namespace {

using test::runProcess;
using test::workerBinary;

// The exact text expected on standard error whenever dispatch rejects the command line; every row
// that expects it also expects exit code 64 and empty standard output.
const std::string kUsage =
    "Usage:\n"
    "  orvane-xs-worker.exe --version\n"
    "  orvane-xs-worker.exe publish --target-json <path>\n"
    "  orvane-xs-worker.exe publish-av --target-json <path>\n"
    "  orvane-xs-worker.exe receive --bootstrap-json <path>\n"
    "  orvane-xs-worker.exe receive-av --bootstrap-json <path>\n";
const std::string kVersion = "orvane-xs-worker 0.1.0-task061-vxlf-receive\n";
// Expected standard error for arguments refused before dispatch, such as invalid UTF-8 or an
// overlong argument; unlike errorLine it carries no native counters.
const std::string kCommandLineError = "orvane-xs-worker error: Invalid native worker command line.\n";

// Builds the expected standard error for a failure after dispatch: the message followed by native
// warning and error counts, which every row here expects to be zero.
std::string errorLine(const std::string& message) {
    return "orvane-xs-worker error: " + message + "; native warnings=0; native errors=0\n";
}

struct CommandLineCase {
    std::string name;
    std::vector<std::string> arguments;  // after the program name
    int exitCode;
    std::string out;
    std::string err;
    // Lets gtest print a failing case by its name instead of its fields.
    friend std::ostream& operator<<(std::ostream& out, const CommandLineCase& c) { return out << c.name; }
};

class CommandLine : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLine, PrintsExactlyAndExits) {
    const CommandLineCase& c = GetParam();
    // The program path goes first, so the row's arguments become argv[1] onward.
    std::vector<std::string> arguments{workerBinary()};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const auto result = runProcess(arguments);
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
}

// The version rows show that --version or -v as the first argument wins whatever follows it, and
// that matching is case-sensitive. "VerifyInputFirst" shows --input-file is checked before
// --roundtrip-file. "VerifyMissingInputBeforeRoundtripFlag" shows that opening the input fails
// before the absent roundtrip flag is reported. Each test is named after its row's name field.
INSTANTIATE_TEST_SUITE_P(
    Dispatch, CommandLine,
    ::testing::Values(
        CommandLineCase{"NoArguments", {}, 64, "", kUsage},
        CommandLineCase{"LongVersionWithExtras", {"--version", "publish", "x"}, 0, kVersion, ""},
        CommandLineCase{"ShortVersionWithExtras", {"-v", "--target-json"}, 0, kVersion, ""},
        CommandLineCase{"VersionInOtherCase", {"--Version"}, 64, "", kUsage},
        CommandLineCase{"CommandInOtherCase", {"PUBLISH", "--target-json", "x"}, 64, "", kUsage},
        CommandLineCase{"UnknownCommand", {"relay"}, 64, "", kUsage},
        CommandLineCase{"AudioDevicesWithExtraArgument", {"audio-devices", "x"}, 64, "", kUsage},
        CommandLineCase{"FlagLastWithoutValue",
                        {"publish", "x", "--target-json"},
                        1,
                        "",
                        errorLine("Missing required flag: --target-json")},
        CommandLineCase{
            "OnlyTheFlag", {"publish", "--target-json"}, 1, "", errorLine("Missing required flag: --target-json")},
        CommandLineCase{"ReceiveWithoutFlag", {"receive"}, 1, "", errorLine("Missing required flag: --bootstrap-json")},
        CommandLineCase{"VerifyInputFirst",
                        {"verify-av", "--roundtrip-file", "/tmp/x"},
                        1,
                        "",
                        errorLine("Missing required flag: --input-file")},
        CommandLineCase{"VerifyMissingInputBeforeRoundtripFlag",
                        {"verify-av", "--input-file", "/nonexistent/in.avp", "unused"},
                        1,
                        "",
                        errorLine("Unable to open VXLF input stream: /nonexistent/in.avp")},
        CommandLineCase{"InvalidUtf8Argument", {"--version", "\xC0\x80"}, 1, "", kCommandLineError},
        CommandLineCase{"CutOffUtf8Argument", {"-v", "abc\xE2\x82"}, 1, "", kCommandLineError},
        CommandLineCase{"EncodedSurrogateArgument", {"-v", "\xED\xA0\x80"}, 1, "", kCommandLineError},
        CommandLineCase{"ArgumentOf32767Units", {"-v", std::string(32'767, 'a')}, 0, kVersion, ""},
        CommandLineCase{"ArgumentOf32768Units", {"-v", std::string(32'768, 'a')}, 1, "", kCommandLineError},
        // 16,384 supplementary characters are 32,768 UTF-16 units in 65,536 bytes.
        CommandLineCase{"SupplementaryCharactersOver32767Units",
                        {"-v",
                         [] {
                             std::string text;
                             // Each pass appends one four-byte sequence, so the argument is one
                             // UTF-16 unit over the limit that ArgumentOf32768Units tests with
                             // ASCII.
                             for (int i = 0; i < 16'384; ++i) text += "\xF0\x9F\x8E\xA5";
                             return text;
                         }()},
                        1,
                        "",
                        kCommandLineError}),
    [](const auto& info) { return info.param.name; });

// The first match of the flag wins and the scan does not skip values, so the value after it is used.
struct FlagCase {
    std::string name;
    std::vector<std::string> arguments;
    // The path expected in the open-failure message, which is the value the worker took for
    // --input-file.
    std::string openedPath;
    friend std::ostream& operator<<(std::ostream& out, const FlagCase& c) { return out << c.name; }
};

class FlagLookup : public ::testing::TestWithParam<FlagCase> {};

// Every row must fail with exit code 1 while opening a nonexistent path, so the error text shows
// which argument the worker read as the flag's value.
TEST_P(FlagLookup, UsesTheValueAfterTheFirstMatch) {
    const FlagCase& c = GetParam();
    std::vector<std::string> arguments{workerBinary()};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const auto result = runProcess(arguments);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, errorLine("Unable to open VXLF input stream: " + c.openedPath));
}

// In RepeatedAsItsOwnValue, the second --input-file is taken as the first one's value, so the
// worker tries to open a file named "--input-file".
INSTANTIATE_TEST_SUITE_P(
    Dispatch, FlagLookup,
    ::testing::Values(
        FlagCase{"AtPosition3", {"verify-av", "unrelated", "--input-file", "/no/a"}, "/no/a"},
        FlagCase{"RepeatedAsItsOwnValue", {"verify-av", "--input-file", "--input-file", "/no/b"}, "--input-file"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vexlor::xs
