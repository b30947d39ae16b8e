/*
 * Runs the real worker binary in publish mode on target documents written to a temporary
 * directory. Each test checks the exit code, the stdout summary line, the bytes written and the
 * telemetry lines. The cases cover raw copies with chunking and a byte rate, VXLF frame mode on
 * damaged and clean streams, and failures to open inputs and outputs. They also cover SRT and TCP
 * loopback links between two or three workers, and how SRT closes and peer loss end a publish.
 * Timing values are masked before whole-line comparisons, and each listener is awaited before its
 * peer starts.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/loopback_port.h"
#include "support/process.h"
#include "support/summary_field.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "wire/vxlf_frame.h"
#include "wire/wire_test_frames.h"

// Handed to posix_spawn below so the spawned sender inherits this process's environment.
extern char** environ;

namespace vexlor::xs {
namespace {

// A well-formed frame with a filler payload of the given size.
std::string frameBytes(std::uint64_t frameId, std::size_t payloadBytes = 1'000, std::uint32_t fps = 10) {
    // Only the id, rate, size and a few header fields change from the shared valid header. The
    // default 10 fps puts paced frames 100 ms apart.
    VxlfFrameHeader header = test::validFrameHeader(frameId);
    header.profileId = "test";
    header.timestamp = 0;
    header.fpsNumerator = fps;
    header.width = 64;
    header.height = 32;
    std::vector<std::uint8_t> payload(payloadBytes);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        // The filler depends on the id, so frames of equal size still differ byte for byte.
        payload[i] = static_cast<std::uint8_t>(frameId * 31 + i * 7);
    }
    const std::vector<std::uint8_t> frame = encodeVxlfFrame(header, payload);
    return std::string(frame.begin(), frame.end());
}

// Frames 1 to n in order, with no gap, damage or extra bytes.
std::string cleanStream(std::uint64_t frames) {
    std::string stream;
    for (std::uint64_t id = 1; id <= frames; ++id) {
        stream += frameBytes(id);
    }
    return stream;
}

// Replaces the values of the timing-dependent keys so the rest compares byte for byte.
std::string masked(std::string json, const std::vector<std::string>& keys) {
    for (const std::string& key : keys) {
        // Each key's signed or decimal numeric value becomes #, so the rest of the line can still
        // be compared exactly.
        json = std::regex_replace(json, std::regex("\"" + key + "\":-?[0-9.]+"), "\"" + key + "\":#");
    }
    return json;
}

const std::vector<std::string> kTimingKeys = {"writeTotalUs", "writeMaxUs", "elapsedMs", "throughputMbps", "writeUs"};

// The bodies of the telemetry lines, after checking the frame every line shares.
std::vector<std::string> eventBodies(const std::filesystem::path& telemetry) {
    // Every line must be a UTC timestamp in whole seconds, then the event body, then the native
    // warning and error counts; only the body is kept.
    static const std::regex line(
        R"(\{"ts":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ",(.*),"nativeWarningCount":\d+,"nativeErrorCount":\d+\})");
    std::vector<std::string> bodies;
    std::istringstream lines(test::readFileBytes(telemetry));
    for (std::string text; std::getline(lines, text);) {
        std::smatch match;
        EXPECT_TRUE(std::regex_match(text, match, line)) << text;
        // A line that does not match is kept whole, so the later comparison shows it.
        bodies.push_back(match.size() > 1 ? match[1].str() : text);
    }
    return bodies;
}

class PublishCommand : public ::testing::Test {
protected:
    // Writes the target document and runs the real worker on it.
    test::ProcessResult publish(const std::string& name, const std::string& members) {
        // The target document is named after the call, so calls that overlap in one test use
        // different names.
        const auto target = dir_ / (name + ".json");
        test::writeFileBytes(target, "{" + members + "}");
        // Blocks until the worker exits; the result carries the exit code and the captured stdout
        // and stderr.
        return test::runProcess({test::workerBinary(), "publish", "--target-json", target.string()});
    }

    std::future<test::ProcessResult> publishAsync(const std::string& name, const std::string& members) {
        // A separate thread lets a listening worker block in its open while the test starts its
        // peer. The lambda captures this, so the future must be collected before the fixture is
        // destroyed.
        return std::async(std::launch::async, [this, name, members] { return publish(name, members); });
    }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    std::string pathMember(const char* key, const std::string& name) const {
        return "\"" + std::string(key) + "\":\"" + path(name) + "\"";
    }

    // Temporary directory that holds every target, input, output and telemetry file of one test.
    test::TempDir dir_;
};

TEST_F(PublishCommand, RawFileToFileIsByteIdentical) {
    std::string input(300'000, '\0');
    for (std::size_t i = 0; i < input.size(); ++i) {
        // A varied byte pattern that includes zero and high bytes, so any loss, reordering or text
        // conversion in the copy would show.
        input[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    test::writeFileBytes(dir_ / "in.bin", input);
    // The telemetry path lies in directories that do not exist yet; the worker has to create them
    // for the log to be read below.
    const auto result = publish("raw", pathMember("inputPath", "in.bin") + "," + pathMember("outputPath", "out.bin") +
                                           "," + pathMember("telemetryPath", "logs/deep/tel.jsonl"));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(test::readFileBytes(dir_ / "out.bin"), input);
    const std::string expected =
        "{\"ok\":true,\"framePacing\":false,\"flushEveryFrame\":true,\"bytesRead\":300000,\"bytesWritten\":300000,"
        "\"chunks\":5,\"framesForwarded\":0,\"firstFrameId\":0,\"lastFrameId\":0,\"resyncEvents\":0,\"droppedBytes\":0,"
        "\"frameErrors\":0,\"gapFrames\":0,\"outOfOrderFrames\":0,\"timingWarmupFrames\":0,\"timedFrames\":0,"
        "\"maxOutputInterFrameUs\":0,\"outputInterFrameOver2x\":0,\"outputInterFrameOver3x\":0,"
        "\"outputInterFrameOver6x\":0,\"bufferedBytesAtEnd\":0,\"errors\":0,\"writeTotalUs\":#,\"writeMaxUs\":#,"
        "\"paceSleeps\":0,\"paceSleepMs\":0,\"closeDelayMs\":0,\"elapsedMs\":#,\"throughputMbps\":#,\"firstError\":"
        "\"\"}";
    // Stdout is exactly the summary line plus a newline. The 300,000 bytes go out in 5 chunks, and
    // no frame field moves in raw mode.
    EXPECT_EQ(masked(result.out, kTimingKeys), expected + "\n");
    // The masked values must still be decimals with three places.
    EXPECT_TRUE(std::regex_search(result.out, std::regex(R"("elapsedMs":\d+\.\d{3},"throughputMbps":\d+\.\d{3},)")));
    // The log holds only the start event and the summary, whose body equals stdout without its
    // newline.
    EXPECT_EQ(eventBodies(dir_ / "logs/deep/tel.jsonl"),
              (std::vector<std::string>{
                  "\"event\":\"worker-start\",\"mode\":\"publish\"",
                  "\"event\":\"worker-summary\",\"summary\":" + result.out.substr(0, result.out.size() - 1)}));
}

TEST_F(PublishCommand, RawByteRateHoldsTheElapsedTime) {
    test::writeFileBytes(dir_ / "in.bin", std::string(200'000, 'r'));
    const auto result = publish("rate", pathMember("inputPath", "in.bin") + "," + pathMember("outputPath", "out.bin") +
                                            ",\"chunkBytes\":10000,\"maxBytesPerSecond\":400000,\"closeDelayMs\":100," +
                                            pathMember("telemetryPath", "tel.jsonl"));
    EXPECT_EQ(result.exitCode, 0) << result.out;
    std::smatch elapsed;
    ASSERT_TRUE(std::regex_search(result.out, elapsed, std::regex(R"("elapsedMs":(\d+\.\d+))")));
    // 200,000 bytes at 400,000 B/s end 500 ms after the start, plus the 100 ms close delay.
    EXPECT_GE(std::stod(elapsed[1]), 600.0);
    EXPECT_LT(std::stod(elapsed[1]), 1'500.0);
    // 200,000 bytes in chunks of 10,000 make 20 chunks. The upper bound of 1.5 s on the elapsed
    // time leaves room for a slow machine.
    EXPECT_NE(result.out.find("\"chunks\":20,"), std::string::npos);
    EXPECT_NE(result.out.find("\"closeDelayMs\":100,"), std::string::npos);
    std::smatch sleeps;
    ASSERT_TRUE(std::regex_search(result.out, sleeps, std::regex(R"("paceSleeps":(\d+),"paceSleepMs":(\d+))")));
    // The byte rate is kept by sleeping; the test accepts 10 to 20 sleeps for the 20 chunks.
    EXPECT_GE(std::stoi(sleeps[1]), 10);
    EXPECT_LE(std::stoi(sleeps[1]), 20);
    const auto events = eventBodies(dir_ / "tel.jsonl");
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[events.size() - 2], "\"event\":\"publish-close-delay\",\"delayMs\":100");
}

TEST_F(PublishCommand, FrameModeReportsEveryKindOfDamage) {
    std::string corrupted = frameBytes(3);
    // Each frame is 1,128 bytes for its 1,000-byte payload; flipping a bit at offset 128 + 17
    // makes frame 3 fail its payload CRC.
    corrupted[128 + 17] ^= 0x40;
    // The first 200 bytes of frame 6 end the input as an unfinished frame.
    const std::string tail = frameBytes(6).substr(0, 200);
    // Ten leading junk bytes force one resync. Ids 1, 2, 5, 4 then give a gap of 2 (3 and 4
    // skipped) and one step back.
    const std::string input =
        std::string("0123456789") + frameBytes(1) + frameBytes(2) + corrupted + frameBytes(5) + frameBytes(4) + tail;
    test::writeFileBytes(dir_ / "in.vxlf", input);
    const auto result =
        publish("damaged", pathMember("inputPath", "in.vxlf") + "," + pathMember("outputPath", "out.vxlf") +
                               ",\"framePacing\":true," + pathMember("telemetryPath", "tel.jsonl"));
    // Damage ends the publish with exit 65, yet every good frame is still written, in arrival
    // order.
    EXPECT_EQ(result.exitCode, 65);
    EXPECT_EQ(test::readFileBytes(dir_ / "out.vxlf"), frameBytes(1) + frameBytes(2) + frameBytes(5) + frameBytes(4));
    // Frame 2 is paced 100 ms after frame 1; 5 lies beyond the 250 ms bound and 4 before the anchor: both go at once.
    const std::vector<std::string> timing = {"writeTotalUs",
                                             "writeMaxUs",
                                             "elapsedMs",
                                             "throughputMbps",
                                             "writeUs",
                                             "paceSleepMs",
                                             "paceSleeps",
                                             "maxOutputInterFrameUs",
                                             "outputInterFrameOver2x",
                                             "outputInterFrameOver3x",
                                             "outputInterFrameOver6x"};
    // 4,512 bytes are four 1,128-byte frames. errors counts the CRC failure and the 200-byte
    // buffered tail, and firstError keeps the earlier of the two.
    const std::string summary =
        "{\"ok\":false,\"framePacing\":true,\"flushEveryFrame\":true,\"bytesRead\":" + std::to_string(input.size()) +
        ",\"bytesWritten\":4512,\"chunks\":4,\"framesForwarded\":4,\"firstFrameId\":1,\"lastFrameId\":4,"
        "\"resyncEvents\":1,\"droppedBytes\":10,\"frameErrors\":1,\"gapFrames\":2,\"outOfOrderFrames\":1,"
        "\"timingWarmupFrames\":0,\"timedFrames\":4,\"maxOutputInterFrameUs\":#,\"outputInterFrameOver2x\":#,"
        "\"outputInterFrameOver3x\":#,\"outputInterFrameOver6x\":#,\"bufferedBytesAtEnd\":200,\"errors\":2,"
        "\"writeTotalUs\":#,\"writeMaxUs\":#,\"paceSleeps\":#,\"paceSleepMs\":#,\"closeDelayMs\":0,\"elapsedMs\":#,"
        "\"throughputMbps\":#,\"firstError\":\"Bad VXLF payload CRC.\"}";
    EXPECT_EQ(masked(result.out, timing), summary + "\n");
    std::smatch distance;
    ASSERT_TRUE(std::regex_search(result.out, distance, std::regex(R"("maxOutputInterFrameUs":(\d+))")));
    // Frame 2 waits about 100 ms after frame 1, so the largest write distance must come close to
    // that.
    EXPECT_GE(std::stoull(distance[1]), 99'000u);

    std::vector<std::string> events;
    for (const std::string& body : eventBodies(dir_ / "tel.jsonl")) {
        events.push_back(masked(body, timing));
    }
    // Each forwarded frame logs its full 1,128 bytes, with its timing masked.
    const auto frameEvent = [](int id) {
        return "\"event\":\"publish-frame\",\"frameId\":" + std::to_string(id) +
               ",\"bytesWritten\":1128,\"writeUs\":#,\"paceSleepMs\":#";
    };
    // Events follow the input. The resync comes first, then frames and frame errors in stream
    // order, then the incomplete tail after the last frame, and the summary last.
    EXPECT_EQ(
        events,
        (std::vector<std::string>{
            "\"event\":\"worker-start\",\"mode\":\"publish\"",
            "\"event\":\"publish-resync\",\"droppedBytes\":10",
            frameEvent(1),
            frameEvent(2),
            "\"event\":\"publish-frame-error\",\"reason\":\"BAD_PAYLOAD_CRC\",\"message\":\"Bad VXLF payload CRC.\"",
            frameEvent(5),
            frameEvent(4),
            "\"event\":\"publish-frame-error\",\"reason\":\"INCOMPLETE_PAYLOAD\",\"message\":\"Input ended "
            "with buffered bytes\",\"bufferedBytes\":200",
            "\"event\":\"worker-summary\",\"summary\":" + summary,
        }));
}

TEST_F(PublishCommand, FrameModeCleanStreamIsOk) {
    const std::string input = cleanStream(6);
    test::writeFileBytes(dir_ / "in.vxlf", input);
    const auto result =
        publish("clean", pathMember("inputPath", "in.vxlf") + "," + pathMember("outputPath", "out.vxlf") +
                             ",\"framePacing\":true,\"flushEveryFrame\":false,\"timingWarmupFrames\":2");
    // Six frames with two warm-up frames leave four timed frames. Without per-frame flushes the
    // output still equals the input.
    EXPECT_EQ(result.exitCode, 0) << result.out;
    EXPECT_EQ(test::readFileBytes(dir_ / "out.vxlf"), input);
    EXPECT_NE(result.out.find("\"framesForwarded\":6,\"firstFrameId\":1,\"lastFrameId\":6,"), std::string::npos);
    EXPECT_NE(result.out.find("\"flushEveryFrame\":false,"), std::string::npos);
    EXPECT_NE(result.out.find("\"timingWarmupFrames\":2,\"timedFrames\":4,"), std::string::npos);
}

TEST_F(PublishCommand, FailuresBeforeAndAfterTheStreamsOpen) {
    // An existing empty file keeps an empty stream apart from a missing input.
    test::writeFileBytes(dir_ / "empty.bin", "");
    const struct {
        const char* name;
        std::string members;
        int exitCode;
        std::string firstError;
    } cases[] = {
        {"missing", pathMember("inputPath", "missing.bin") + "," + pathMember("outputPath", "out.bin"), 65,
         "Unable to open VXLF input stream: " + path("missing.bin")},
        {"empty", pathMember("inputPath", "empty.bin") + "," + pathMember("outputPath", "out.bin"), 65, ""},
        {"emptyFrames",
         pathMember("inputPath", "empty.bin") + "," + pathMember("outputPath", "out.bin") + ",\"framePacing\":true", 65,
         ""},
        {"noOutputDir", pathMember("inputPath", "empty.bin") + "," + pathMember("outputPath", "no/out.bin"), 65,
         "Unable to open VXLF output stream: " + path("no/out.bin")},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const std::string telemetry = std::string(testCase.name) + ".jsonl";
        const auto result = publish(testCase.name, testCase.members + "," + pathMember("telemetryPath", telemetry));
        // Every case fails with ok false and nothing written. An empty input gives exit 65 with an
        // empty firstError, in raw and in frame mode alike.
        EXPECT_EQ(result.exitCode, testCase.exitCode);
        EXPECT_NE(result.out.find("{\"ok\":false,"), std::string::npos);
        EXPECT_NE(result.out.find("\"bytesWritten\":0,"), std::string::npos);
        EXPECT_NE(result.out.find("\"firstError\":\"" + testCase.firstError + "\"}\n"), std::string::npos)
            << result.out;
        const auto events = eventBodies(dir_ / telemetry);
        // Only failures that set firstError log a publish-error event, which comes between
        // worker-start and the summary.
        const std::size_t errorEvents = testCase.firstError.empty() ? 0 : 1;
        ASSERT_EQ(events.size(), 2 + errorEvents);
        if (errorEvents == 1) {
            EXPECT_EQ(events[1], "\"event\":\"publish-error\",\"message\":\"" + testCase.firstError + "\"");
        }
    }
    // out.bin exists after the cases, yet nothing was ever written to it.
    EXPECT_EQ(std::filesystem::file_size(dir_ / "out.bin"), 0u);

    // A faulty target document ends the command before any stream or summary: exit 1, the error line.
    const auto bad = publish("bad", pathMember("inputPath", "empty.bin") + ",\"outputUrl\":\"\"");
    // An empty outputUrl is rejected while the document is read, so nothing reaches stdout.
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_EQ(bad.out, "");
    // The single stderr line also carries the native warning and error counts, both 0 here.
    EXPECT_EQ(bad.err,
              "orvane-xs-worker error: Publish output must not be empty.; native warnings=0; native errors=0\n");
}

struct LinkCase {
    const char* transport;
    bool framePacing;
};

// Names each parameter in gtest output by its transport and mode.
void PrintTo(const LinkCase& link, std::ostream* out) {
    *out << link.transport << (link.framePacing ? " frames" : " raw");
}

class PublishLink : public PublishCommand, public ::testing::WithParamInterface<LinkCase> {};

// A sending publish listens, a receiving publish calls it and writes a file.
TEST_P(PublishLink, RelaysAStreamBetweenTwoWorkers) {
    const bool srt = std::string(GetParam().transport) == "srt";
    const std::string input = cleanStream(8);
    test::writeFileBytes(dir_ / "in.vxlf", input);
    // SRT runs over UDP, so its free port is picked for datagrams; TCP needs a free stream port.
    const int port = test::unusedLoopbackPort(srt ? SOCK_DGRAM : SOCK_STREAM);
    const std::string base = std::string(GetParam().transport) + "://127.0.0.1:" + std::to_string(port);
    const std::string mode = GetParam().framePacing ? ",\"framePacing\":true" : "";
    // Live SRT drops what is still unsent at close; the delay stays well inside the reader's 1 s read budget.
    auto sender = publishAsync("send", pathMember("inputPath", "in.vxlf") + ",\"outputUrl\":\"" + base +
                                           (srt ? "?mode=listener" : "?listen=1") + "\",\"closeDelayMs\":500" + mode);
    // The receiving worker is started only once the sender's listener is up, so its connect finds
    // a listener.
    ASSERT_TRUE(test::waitForLoopbackListener(srt, port, std::chrono::seconds(3)));
    const auto received =
        publish("receive", "\"inputUrl\":\"" + base + "\"," + pathMember("outputPath", "out.vxlf") + mode);
    // Collected after the synchronous receive returns, by which time the sender has been read to
    // its end.
    const auto sent = sender.get();
    EXPECT_EQ(sent.exitCode, 0) << sent.out << sent.err;
    EXPECT_EQ(received.exitCode, 0) << received.out << received.err;
    // The relayed file must equal the 8-frame input byte for byte, whether paced or raw.
    EXPECT_EQ(test::readFileBytes(dir_ / "out.vxlf"), input);
}

INSTANTIATE_TEST_SUITE_P(Loopback, PublishLink,
                         ::testing::Values(LinkCase{"srt", false}, LinkCase{"srt", true}, LinkCase{"tcp", false},
                                           LinkCase{"tcp", true}),
                         [](const auto& info) {
                             // Gives test names such as srtFrames or tcpRaw.
                             return std::string(info.param.transport) + (info.param.framePacing ? "Frames" : "Raw");
                         });

// The relay in the middle listens on SRT for its reader and on TCP for its writer; its SRT port must be
// taken while the TCP input still waits for its peer.
TEST_F(PublishCommand, SrtListenerOutputOpensBeforeTheInput) {
    const std::string input = cleanStream(5);
    test::writeFileBytes(dir_ / "in.vxlf", input);
    const int srtPort = test::unusedLoopbackPort(SOCK_DGRAM);
    const int tcpPort = test::unusedLoopbackPort(SOCK_STREAM);
    const std::string srtUrl = "srt://127.0.0.1:" + std::to_string(srtPort);
    const std::string tcpUrl = "tcp://127.0.0.1:" + std::to_string(tcpPort);
    // The middle worker's input listens on TCP and its output listens on SRT.
    auto middle = publishAsync("middle", "\"inputUrl\":\"" + tcpUrl + "?listen=1\",\"outputUrl\":\"" + srtUrl +
                                             "?mode=listener\",\"closeDelayMs\":500");
    // The SRT port is awaited while nobody has connected to the TCP input yet, which shows the
    // output opens first.
    ASSERT_TRUE(test::waitForLoopbackListener(true, srtPort, std::chrono::seconds(3)));
    auto reader = publishAsync("reader", "\"inputUrl\":\"" + srtUrl + "\"," + pathMember("outputPath", "out.vxlf"));
    // The TCP listener is awaited only after the reader was started, and only then does the writer
    // feed it.
    ASSERT_TRUE(test::waitForLoopbackListener(false, tcpPort, std::chrono::seconds(3)));
    const auto writer = publish("writer", pathMember("inputPath", "in.vxlf") + ",\"outputUrl\":\"" + tcpUrl + "\"");
    // All three workers must exit 0, and the file at the end of the chain must equal the 5-frame
    // input.
    const auto relayed = middle.get();
    const auto read = reader.get();
    EXPECT_EQ(writer.exitCode, 0) << writer.out;
    EXPECT_EQ(relayed.exitCode, 0) << relayed.out;
    EXPECT_EQ(read.exitCode, 0) << read.out;
    EXPECT_EQ(test::readFileBytes(dir_ / "out.vxlf"), input);
}

// Closing at once must not cost the stream its tail: live SRT discards what the peer has not yet
// acknowledged, and the peer what it still holds back for its latency, the last 120 ms by default. A
// receiver that knows the count ends the connection itself, before a delayed close: that is no failure.
TEST_F(PublishCommand, SrtStreamArrivesWholeHoweverItCloses) {
    struct CloseCase {
        const char* name;
        std::string receiveMembers;
        std::string closeDelayMs;
    };
    // In the first case the sender closes with no delay. In the second the receiver stops on its
    // own at 60 frames, while the sender is still in a 1 s close delay.
    const std::vector<CloseCase> cases = {
        {"closed at once", "", "0"},
        {"receiver ends first", ",\"expectedFrames\":60,\"strictTiming\":false", "1000"},
    };
    std::string input;
    for (std::uint64_t id = 1; id <= 60; ++id) {
        // 60 frames of 200,000 bytes at 30 fps make a paced stream of about 2 s.
        input += frameBytes(id, 200'000, 30);
    }
    test::writeFileBytes(dir_ / "in.vxlf", input);
    for (const CloseCase& c : cases) {
        const int port = test::unusedLoopbackPort(SOCK_DGRAM);
        const std::string url = "srt://127.0.0.1:" + std::to_string(port);
        // The receive bootstrap makes the receiver the SRT listener; receiveMembers adds the frame
        // count and lenient timing for the second case.
        test::writeFileBytes(
            dir_ / "receive.json",
            "{\"inputUrl\":\"" + url + "?mode=listener\",\"telemetryPath\":\"\"" + c.receiveMembers + "}");
        // Runs receive mode as a child process, so the test can wait on it with a time limit.
        test::ChildProcess receiver({test::workerBinary(), "receive", "--bootstrap-json", path("receive.json")});
        ASSERT_TRUE(test::waitForLoopbackListener(true, port, std::chrono::seconds(3))) << c.name;
        const auto sent = publish("send", pathMember("inputPath", "in.vxlf") + ",\"outputUrl\":\"" + url +
                                              "\",\"framePacing\":true,\"closeDelayMs\":" + c.closeDelayMs);
        // Waits at most 20 s for the receiver to finish.
        const auto received = receiver.wait(std::chrono::seconds(20));
        EXPECT_EQ(sent.exitCode, 0) << c.name << ": " << sent.out << sent.err;
        EXPECT_EQ(test::summaryField(sent.out, "framesForwarded"), "60") << c.name;
        EXPECT_EQ(received.exitCode, 0) << c.name << ": " << received.out << received.err;
        EXPECT_EQ(test::summaryField(received.out, "framesReceived"), "60") << c.name;
        EXPECT_EQ(test::summaryField(received.out, "lastFrameId"), "60") << c.name;
        // Neither worker may print anything to stderr.
        EXPECT_EQ(sent.err + received.err, "") << c.name;
    }
}

// A peer that stops taking the stream leaves the tail undelivered: the close says so instead of
// reporting success.
TEST_F(PublishCommand, SrtCloseThatCannotDeliverFailsThePublish) {
    std::string input;
    for (std::uint64_t id = 1; id <= 90; ++id) {
        // 90 frames at 30 fps make a paced stream of about 3 s.
        input += frameBytes(id, 200'000, 30);
    }
    test::writeFileBytes(dir_ / "in.vxlf", input);
    const int port = test::unusedLoopbackPort(SOCK_DGRAM);
    const std::string url = "srt://127.0.0.1:" + std::to_string(port);
    test::writeFileBytes(dir_ / "receive.json", "{\"inputUrl\":\"" + url + "?mode=listener\",\"telemetryPath\":\"\"}");
    test::ChildProcess receiver({test::workerBinary(), "receive", "--bootstrap-json", path("receive.json")});
    ASSERT_TRUE(test::waitForLoopbackListener(true, port, std::chrono::seconds(3)));
    auto sender = publishAsync(
        "send", pathMember("inputPath", "in.vxlf") + ",\"outputUrl\":\"" + url + "\",\"framePacing\":true");
    // Frozen well inside the 3 s stream, the receiver neither reads nor acknowledges any more.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    // After 700 ms the stream is under way; SIGSTOP freezes the receiver, so it stops reading.
    receiver.sendSignal(SIGSTOP);
    const auto sent = sender.get();
    // The receiver is resumed only after the sender has finished, so that it can exit and be
    // reaped.
    receiver.sendSignal(SIGCONT);
    receiver.wait(std::chrono::seconds(10));
    EXPECT_EQ(sent.exitCode, 65) << sent.out;
    EXPECT_EQ(test::summaryField(sent.out, "ok"), "false");
    // All 90 frames were handed to the output; the failure comes from the close alone.
    EXPECT_EQ(test::summaryField(sent.out, "framesForwarded"), "90");
    const std::string firstError = test::summaryField(sent.out, "firstError");
    // Either the undelivered-bytes check or the operation deadline may fire first, so both
    // messages are accepted.
    EXPECT_TRUE(firstError == "\"VXLF AVIO output could not deliver every byte to its peer.\"" ||
                firstError == "\"Owned AVIO operation exceeded its deadline.\"")
        << firstError;
}

// A peer that vanishes without closing: SRT gets no shutdown, so the read runs into its deadline and the
// relay fails, where a TCP peer's socket would have been closed in order by its kernel.
TEST_F(PublishCommand, VanishedSrtPeerIsAFailureNotAnEnd) {
    // 4,000,000 bytes at 1,000,000 B/s keep the stream flowing for about 4 s.
    test::writeFileBytes(dir_ / "in.bin", std::string(4'000'000, 'v'));
    const int port = test::unusedLoopbackPort(SOCK_DGRAM);
    const std::string url = "srt://127.0.0.1:" + std::to_string(port);
    test::writeFileBytes(dir_ / "send.json", "{" + pathMember("inputPath", "in.bin") + ",\"outputUrl\":\"" + url +
                                                 "?mode=listener\",\"maxBytesPerSecond\":1000000}");
    const std::string binary = test::workerBinary();
    const std::string target = (dir_ / "send.json").string();
    std::vector<char*> argv = {const_cast<char*>(binary.c_str()), const_cast<char*>("publish"),
                               const_cast<char*>("--target-json"), const_cast<char*>(target.c_str()), nullptr};
    // Spawned directly so the test holds the pid it will kill; the sender's stdout goes to
    // /dev/null.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t sender = 0;
    ASSERT_EQ(posix_spawn(&sender, binary.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    const bool listening = test::waitForLoopbackListener(true, port, std::chrono::seconds(3));
    // Started even when the listener check failed; that check is only asserted after the sender is
    // gone.
    auto receiver = publishAsync("receive", "\"inputUrl\":\"" + url + "\"," + pathMember("outputPath", "out.bin"));
    // The stream is flowing once the receiver has written some of it.
    const bool flowing = test::waitUntil(
        [&] {
            std::error_code error;
            // The error_code overload keeps a file that does not exist yet from throwing.
            return std::filesystem::file_size(dir_ / "out.bin", error) > 0 && !error;
        },
        std::chrono::seconds(10));
    ::kill(sender, SIGKILL);
    ::waitpid(sender, nullptr, 0);
    // The sender was killed with SIGKILL, so it sent no shutdown, and it has been reaped. The
    // receiver can only end on its read deadline.
    const auto received = receiver.get();
    // Asserted only now, so that an early failure cannot leave the spawned sender running.
    ASSERT_TRUE(listening);
    ASSERT_TRUE(flowing);
    EXPECT_EQ(received.exitCode, 65);
    EXPECT_EQ(received.err, "") << "libsrt must not print on the worker's stderr";
    // The vanished peer counts as exactly one error.
    EXPECT_NE(received.out.find("\"errors\":1,"), std::string::npos) << received.out;
    EXPECT_NE(received.out.find("\"firstError\":\"Owned AVIO operation exceeded its deadline.\"}"), std::string::npos);
}

}  // namespace
}  // namespace vexlor::xs
