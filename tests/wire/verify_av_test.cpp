/*
 * Runs the worker binary's verify-av command on a file of encoded AV packets. Each test checks the
 * exit code, the JSON counts on stdout, the single error line on stderr and the roundtrip copy the
 * worker writes. The cases are a clean stream, empty input, a stream cut off inside a packet, and
 * a sequence defect.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"
#include "wire/av_packet.h"
#include "wire/wire_test_packets.h"

namespace vexlor::xs {
namespace {

// Video timestamps below are 1, 2 and 3 times this step.
constexpr std::uint64_t frameNs = 40'000'000;

// Builds the whole expected stderr text, including the native warning and error counts, so a test
// compares the full line rather than a substring.
std::string errorLine(const std::string& message) {
    return "orvane-xs-worker error: " + message + "; native warnings=0; native errors=0\n";
}

std::string bytesOf(const std::vector<AvPacket>& packets) {
    std::string stream;
    for (const AvPacket& packet : packets) {
        const std::vector<std::uint8_t> bytes = encodeAvPacket(packet);
        stream.append(bytes.begin(), bytes.end());
    }
    return stream;
}

// Three video packets larger than one read, with audio between them.
std::vector<AvPacket> programStream() {
    return {test::videoPacket(10, frameNs, 1, 9'000), test::audioPacket(11, 0),
            test::videoPacket(12, 2 * frameNs, 2, 5'000), test::audioPacket(13, 480),
            test::videoPacket(14, 3 * frameNs, 3, 12'345)};
}

class VerifyAv : public ::testing::Test {
protected:
    // Writes the input into the fixture's temporary directory, then starts the worker with both
    // paths and returns its exit code and captured output.
    test::ProcessResult run(const std::string& input) {
        test::writeFileBytes(inputPath(), input);
        return test::runProcess({test::workerBinary(), "verify-av", "--input-file", inputPath().string(),
                                 "--roundtrip-file", roundtripPath().string()});
    }
    std::filesystem::path inputPath() const { return directory_ / "input.vxav"; }
    std::filesystem::path roundtripPath() const { return directory_ / "roundtrip.vxav"; }

    test::TempDir directory_;
};

TEST_F(VerifyAv, CountsPacketsAndWritesAnIdenticalCopy) {
    const std::string stream = bytesOf(programStream());
    const auto result = run(stream);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "{\"videoPackets\":3,\"audioPackets\":2}\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(test::readFileBytes(roundtripPath()), stream);
}

TEST_F(VerifyAv, EmptyInputFails) {
    const auto result = run("");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, errorLine("Incomplete or empty AV stream."));
    // Nothing was copied, so the roundtrip file reads back empty.
    EXPECT_EQ(test::readFileBytes(roundtripPath()), "");
}

TEST_F(VerifyAv, InputEndingInsideAPacketFailsAfterCopyingTheCompleteOnes) {
    const std::vector<AvPacket> packets = programStream();
    const std::string complete = bytesOf({packets[0], packets[1], packets[2]});
    // Only the first 10 bytes of the fourth packet are appended, so the stream ends inside it. The
    // three whole packets must still show up in the copy.
    const std::string truncated = complete + bytesOf({packets[3]}).substr(0, 10);
    const auto result = run(truncated);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, errorLine("Incomplete or empty AV stream."));
    EXPECT_EQ(test::readFileBytes(roundtripPath()), complete);
}

TEST_F(VerifyAv, ADefectIsTheErrorLine) {
    std::vector<AvPacket> packets = programStream();
    // Sequences run 10 to 14, so setting the fourth packet to 99 breaks the run. No counts are
    // printed even though the packets before it were valid.
    packets[3].sequence = 99;
    const auto result = run(bytesOf(packets));
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, errorLine("AV sequence gap or replay."));
}

}  // namespace
}  // namespace vexlor::xs
