// orvane-xs-tool av-listen, run as the real binary, listening for short streams the test sends it over
// SRT and TCP on 127.0.0.1.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "support/loopback_port.h"
#include "support/process.h"
#include "support/summary_field.h"
#include "support/temp_dir.h"
#include "transport/avio_stream.h"
#include "wire/av_packet.h"

namespace vexlor::xs {
namespace {

using test::summaryField;

constexpr std::uint64_t kVideoIntervalNs = 100'000'000;  // 10 fps: the longest interval a packet may carry
constexpr std::uint32_t kAudioFrames = 480;

AvPacket packetBase(std::uint64_t sequence) {
    AvPacket packet;
    packet.sequence = sequence;
    packet.sourceGeneration.fill(0x5A);
    packet.profileId = "tool-test";
    return packet;
}

// Video packet `index` of the stream, presented at index intervals; a repeat keeps the previous capture.
AvPacket videoPacket(std::uint64_t sequence, std::uint64_t index, std::uint64_t captureIndex, bool repeated) {
    AvPacket packet = packetBase(sequence);
    packet.mediaKind = avMediaVideo;
    packet.flags = repeated ? avFlagRepeatedCapture : 0;
    packet.captureTimeNs = 1'000'000 + captureIndex * kVideoIntervalNs;
    packet.presentationTimeNs = 2'000'000 + index * kVideoIntervalNs;
    packet.durationNs = kVideoIntervalNs;
    packet.width = 16;
    packet.height = 8;
    packet.fpsNumerator = 10;
    packet.fpsDenominator = 1;
    packet.payload.assign(64, static_cast<std::uint8_t>(index));
    return packet;
}

AvPacket audioPacket(std::uint64_t sequence, std::uint64_t index) {
    AvPacket packet = packetBase(sequence);
    packet.mediaKind = avMediaAudio;
    packet.captureTimeNs = 1'500'000 + index * 10'000'000;
    packet.presentationTimeNs = packet.captureTimeNs;
    packet.durationNs = 10'000'000;
    packet.sampleRate = 48'000;
    packet.channels = 2;
    packet.frameCount = kAudioFrames;
    packet.samplePosition = index * kAudioFrames;
    packet.payload.assign(std::size_t{kAudioFrames} * 8, 0);
    return packet;
}

// `videos` video packets, each followed by an audio packet; video packet `repeatAt` repeats its
// predecessor's capture.
std::vector<AvPacket> validStream(std::uint64_t videos, std::uint64_t repeatAt) {
    std::vector<AvPacket> packets;
    std::uint64_t sequence = 1;
    std::uint64_t capture = 0;
    for (std::uint64_t index = 0; index < videos; ++index) {
        const bool repeated = index == repeatAt;
        capture = repeated ? capture : index;
        packets.push_back(videoPacket(sequence++, index, capture, repeated));
        packets.push_back(audioPacket(sequence++, index));
    }
    return packets;
}

std::string streamBytes(const std::vector<AvPacket>& packets) {
    std::string bytes;
    for (const AvPacket& packet : packets) {
        const std::vector<std::uint8_t> encoded = encodeAvPacket(packet);
        bytes.append(encoded.begin(), encoded.end());
    }
    return bytes;
}

// Runs av-listen on listenUrl, waits until it listens, hands a writer on callerUrl to `send`, closes the
// writer and returns what the tool printed.
test::ProcessResult listen(bool srt, const std::function<void(ByteStreamWriter&)>& send,
                           std::vector<std::string> extraArguments = {}) {
    const int port = test::unusedLoopbackPort(srt ? SOCK_DGRAM : SOCK_STREAM);
    const std::string address = std::string(srt ? "srt" : "tcp") + "://127.0.0.1:" + std::to_string(port);
    std::vector<std::string> command{XS_TOOL_BINARY, "av-listen", "--url",
                                     address + (srt ? "?mode=listener" : "?listen=1")};
    command.insert(command.end(), extraArguments.begin(), extraArguments.end());
    auto listener = std::async(std::launch::async, [command] { return test::runProcess(command); });
    EXPECT_TRUE(test::waitForLoopbackListener(srt, port, std::chrono::seconds(5)));
    {
        // SRT drops what is still unsent when a live-mode socket closes, unless it lingers.
        const std::unique_ptr<ByteStreamWriter> writer = openAvioWriter(address + (srt ? "?linger=2" : ""));
        send(*writer);
    }
    return listener.get();
}

void writePackets(ByteStreamWriter& writer, const std::vector<AvPacket>& packets) {
    for (const AvPacket& packet : packets) {
        const std::vector<std::uint8_t> bytes = encodeAvPacket(packet);
        writer.write(std::as_bytes(std::span(bytes)));
        writer.flush();
    }
}

// One packet every 25 ms, so that each arrives in a read of its own.
void writePacedPackets(ByteStreamWriter& writer, const std::vector<AvPacket>& packets) {
    for (const AvPacket& packet : packets) {
        writePackets(writer, {packet});
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

double numberField(const std::string& json, const std::string& key) {
    return std::strtod(summaryField(json, key).c_str(), nullptr);
}

TEST(AvListenTool, CountsAStreamOverSrtAndMeasuresLatenessFromItsPromptestVideoPacket) {
    // Eleven video packets 100 ms apart in presentation time, sent at once: each arrives about 100 ms
    // later, for its presentation time, than the one after it, and the last one is the promptest.
    const auto result = listen(true, [](ByteStreamWriter& writer) { writePackets(writer, validStream(11, 4)); });
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(summaryField(result.out, "ok"), "true");
    EXPECT_EQ(summaryField(result.out, "videoPackets"), "11");
    EXPECT_EQ(summaryField(result.out, "audioPackets"), "11");
    EXPECT_EQ(summaryField(result.out, "repeatedVideoPackets"), "1");
    EXPECT_EQ(summaryField(result.out, "firstSequence"), "1");
    EXPECT_EQ(summaryField(result.out, "lastSequence"), "22");
    EXPECT_EQ(summaryField(result.out, "gaps"), "0");
    // Nearest rank: the 6th and the 11th of the eleven lateness values, 500 ms and 1000 ms less however
    // far apart the packets arrived.
    EXPECT_LE(numberField(result.out, "latenessP50Ms"), 500.001);
    EXPECT_GT(numberField(result.out, "latenessP50Ms"), 300.0);
    EXPECT_LE(numberField(result.out, "latenessMaxMs"), 1000.001);
    EXPECT_GT(numberField(result.out, "latenessMaxMs"), 800.0);
    EXPECT_EQ(summaryField(result.out, "latenessP99Ms"), summaryField(result.out, "latenessMaxMs"));
    EXPECT_NE(result.err.find("relative to the smallest such difference of the run"), std::string::npos) << result.err;
}

struct DefectCase {
    const char* name;
    std::function<void(std::string&)> damage;  // applied to the bytes of a valid 4-video stream
    const char* gaps;
    const char* failure;  // the start of the reported failure
};

TEST(AvListenTool, ReportsWhyAStreamIsNotOk) {
    const std::size_t videoBytes = avPacketHeaderBytes + 64;
    const std::size_t audioBytes = avPacketHeaderBytes + kAudioFrames * 8;
    const std::vector<DefectCase> cases{
        {"a packet missing from the sequence",
         [&](std::string& bytes) { bytes.erase(videoBytes + audioBytes, videoBytes); }, "1",
         "sequence gap: after 2 came 4 (1 gaps, 1 packets missing)"},
        {"the end inside a packet", [](std::string& bytes) { bytes.resize(bytes.size() - 10); }, "0",
         "the stream ended inside a packet"},
        {"a damaged payload", [&](std::string& bytes) { bytes[videoBytes + audioBytes + avPacketHeaderBytes] ^= 1; },
         "0", "Invalid AV payload CRC."},
        {"no packet at all", [](std::string& bytes) { bytes.clear(); }, "0", "the stream held no packet"},
    };
    for (const DefectCase& defect : cases) {
        SCOPED_TRACE(defect.name);
        std::string bytes = streamBytes(validStream(4, 99));
        defect.damage(bytes);
        const auto result = listen(false, [&](ByteStreamWriter& writer) {
            writer.write(std::as_bytes(std::span(bytes)));
            writer.flush();
        });
        EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
        EXPECT_EQ(summaryField(result.out, "ok"), "false");
        EXPECT_EQ(summaryField(result.out, "gaps"), defect.gaps);
        EXPECT_EQ(summaryField(result.out, "failure").rfind(std::string("\"") + defect.failure, 0), 0u) << result.out;
        EXPECT_NE(result.err.find(std::string("stream not ok: ") + defect.failure), std::string::npos) << result.err;
    }
}

TEST(AvListenTool, ReadsTheWorkersCpuByThreadNameBetweenTwoVideoPackets) {
    // This test process stands in for the worker: a thread named as the video capture's burns CPU while
    // the packets between the 2nd and the 8th video packet are sent.
    const test::TempDir directory;
    test::writeFileBytes(directory / "worker.pid", std::to_string(getpid()) + "\n");
    std::atomic<bool> busy{true};
    std::thread burner([&] {
        pthread_setname_np(pthread_self(), "xs-video");
        while (busy) {
        }
    });
    const auto result =
        listen(false, [](ByteStreamWriter& writer) { writePacedPackets(writer, validStream(10, 99)); },
               {"--worker-pid-file", (directory / "worker.pid").string(), "--cpu-video-packets", "2:8"});
    busy = false;
    burner.join();
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("\"workerCpu\":{\"videoPackets\":6,"), std::string::npos) << result.out;
    const std::size_t video = result.out.find("\"xs-video\":");
    ASSERT_NE(video, std::string::npos) << result.out;
    EXPECT_GT(std::strtod(result.out.c_str() + video + 11, nullptr), 0.0) << result.out;
    EXPECT_NE(result.out.find("\"main\":"), std::string::npos) << result.out;
    EXPECT_NE(result.err.find("xs-video (screen read + conversion)"), std::string::npos) << result.err;
}

TEST(AvListenTool, GivesTheWorkersCpuUpToTheLastVideoPacketWhenTheStreamEndsFirst) {
    const test::TempDir directory;
    test::writeFileBytes(directory / "worker.pid", std::to_string(getpid()) + "\n");
    const auto result =
        listen(false, [](ByteStreamWriter& writer) { writePacedPackets(writer, validStream(3, 99)); },
               {"--worker-pid-file", (directory / "worker.pid").string(), "--cpu-video-packets", "2:8"});
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("\"workerCpu\":{\"videoPackets\":1,"), std::string::npos) << result.out;
    EXPECT_EQ(summaryField(result.out, "workerCpuNote"), "\"the stream ended before video packet 8\"");
    EXPECT_NE(result.err.find("video packets 2..3"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace vexlor::xs
