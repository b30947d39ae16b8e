/*
 * Runs the worker's publish-av command end to end: a private Xvfb screen that a painter keeps
 * changing, a PulseAudio sink that a player fills with numbered stereo frames, and a loopback TCP
 * or SRT listener that collects what the worker sends. The success test splits the received bytes
 * into AV packets and checks their sequence and identity fields. It has the worker's verify-av
 * round-trip them, then checks that the audio is continuous, the video cadence exact, each decoded
 * picture close to its painted source by PSNR, and capture times just after painting on the
 * audio-derived clock. The failure test starts runs that cannot succeed and checks the exit code,
 * the single error line and whether publishing was announced. The helpers depend on each other in
 * order: expectPlayedSignal's count feeds audioOriginNs, and expectScreenPictures' first-shown
 * times feed pictureDelaysNs.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_color_conversion.h"
#include "jpegxs/jpegxs_decoder.h"
#include "support/child_process.h"
#include "support/loopback_port.h"
#include "support/process.h"
#include "support/pulse_player.h"
#include "support/screen_painter.h"
#include "support/stream_collector.h"
#include "support/temp_dir.h"
#include "wire/av_packet.h"
#include "xvfb_server.h"

// publish-av as its parent runs it: the real binary on a private X screen and the suite's PulseAudio,
// sending to a listener of the test's own on 127.0.0.1, stopped through its standard input.
namespace vexlor::xs {
namespace {

using std::chrono::milliseconds;

// Size of the Xvfb screen; the target always captures all of it from 0,0, while AvCase may encode
// at a smaller size.
constexpr std::uint32_t kScreenWidth = 640;
constexpr std::uint32_t kScreenHeight = 360;
// Written into the target JSON as sourceGeneration; kGenerationBytes below is the value every
// received packet's sourceGeneration must equal.
constexpr char kGeneration[] = "5e2ea0c11d7f4b0a9c3e6d2b8a4f1e07";
constexpr std::array<std::uint8_t, 16> kGenerationBytes{0x5e, 0x2e, 0xa0, 0xc1, 0x1d, 0x7f, 0x4b, 0x0a,
                                                        0x9c, 0x3e, 0x6d, 0x2b, 0x8a, 0x4f, 0x1e, 0x07};
// Profile id written into the target JSON and required on every received packet.
constexpr char kProfile[] = "xs-e2e_av";
// The sink the worker records through audioEndpointId and the player plays into; a failure case
// names a different sink to get the endpoint error.
constexpr char kSink[] = "xs_sink_a";
// Exact stdout line, newline included, that marks publishing as begun; waitForOutput looks for it,
// and both tests require stdout to start with it when publishing began.
constexpr char kPublishingLine[] = "{\"event\":\"program-av-publishing\"}\n";
// Audio frames per second, used for the player's buffer sizes and the one-second minimum;
// audioOriginNs writes the same rate out as 48'000.
constexpr std::uint64_t kRate = 48'000;

// Both tests skip rather than fail when the variable is unset.
bool haveSoundServer() { return std::getenv("PULSE_SERVER") != nullptr; }

// Wall-clock milliseconds since the epoch, because expiresAtEpochMs is stated on that clock and
// not on the steady clock.
std::uint64_t utcNowMs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// One loopback endpoint: the collector listens on listenerUrl and the worker connects to
// callerUrl, both on the same port.
struct Link {
    bool srt = false;
    int port = 0;

    // SRT runs over UDP, so a free datagram port is picked for it and a free stream port for TCP.
    static Link fresh(bool srt) { return {srt, test::unusedLoopbackPort(srt ? SOCK_DGRAM : SOCK_STREAM)}; }
    std::string address() const { return std::string(srt ? "srt" : "tcp") + "://127.0.0.1:" + std::to_string(port); }
    // No linger or other help in the URL: after STOP the worker itself must deliver the stream's tail.
    std::string callerUrl() const { return address(); }
    // The query turns the collector's side into the listener, in each protocol's own URL form.
    std::string listenerUrl() const { return address() + (srt ? "?mode=listener" : "?listen=1"); }
};

// The publish target the worker reads; defaults are the full screen at 25/1 fps from the test
// sink, expiring ten minutes after construction.
struct Target {
    std::string outputUrl;
    std::uint32_t width = kScreenWidth;
    std::uint32_t height = kScreenHeight;
    std::uint32_t fpsNumerator = 25;
    std::uint32_t fpsDenominator = 1;
    std::string audioEndpointId = kSink;
    std::uint64_t expiresAtEpochMs = utcNowMs() + 600'000;

    // Four bits a pixel: plenty for these pictures to come through near their source.
    std::uint64_t bitrateBps() const { return std::uint64_t{width} * height * 4 * fpsNumerator / fpsDenominator; }

    // Capture area is fixed at the whole screen while width and height are the encoded size;
    // bitrateBps gives, for 640x360 at 30000/1001, 921600 * 4 * 30000 / 1001 = 27,620,379 after
    // integer division, and 5,760,000 for 320x180 at 25.
    std::string json() const {
        return "{\"outputUrl\":\"" + outputUrl + "\",\"profileId\":\"" + kProfile + "\",\"sourceGeneration\":\"" +
               kGeneration +
               "\",\"windowsDeviceName\":\"screen\",\"monitorDevicePath\":\"output:screen\","
               "\"displayLeft\":0,\"displayTop\":0,\"captureWidth\":" +
               std::to_string(kScreenWidth) + ",\"captureHeight\":" + std::to_string(kScreenHeight) +
               ",\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) +
               ",\"fpsNumerator\":" + std::to_string(fpsNumerator) +
               ",\"fpsDenominator\":" + std::to_string(fpsDenominator) +
               ",\"bitrateBps\":" + std::to_string(bitrateBps()) +
               ",\"pixelFormat\":\"yuv422p10le\",\"audioEndpointId\":\"" + audioEndpointId +
               "\",\"audioFlow\":\"render-loopback\",\"expiresAtEpochMs\":" + std::to_string(expiresAtEpochMs) + "}";
    }
};

// The worker on `screen`, publishing `target`; its standard input stays an open pipe.
std::unique_ptr<test::ChildProcess> startPublisher(const test::TempDir& dir, const test::XvfbServer& screen,
                                                   const Target& target) {
    // The worker gets the target by file path, so dir must still exist when the worker reads it;
    // DISPLAY points it at the private screen.
    test::writeFileBytes(dir / "target.json", target.json());
    return std::make_unique<test::ChildProcess>(
        std::vector<std::string>{test::workerBinary(), "publish-av", "--target-json", (dir / "target.json").string()},
        std::vector<std::string>{"DISPLAY=" + screen.display()});
}

// The message of the worker's one error line, or the whole standard error when it has no such shape.
std::string errorMessage(const std::string& standardError) {
    // regex_match must cover all of stderr, trailing newline included, so any extra output gives
    // the fallback text; "...error: X; native warnings=0; native errors=2\n" yields "X".
    static const std::regex line("orvane-xs-worker error: (.*); native warnings=[0-9]+; native errors=[0-9]+\n");
    std::smatch match;
    return std::regex_match(standardError, match, line) ? match[1].str() : "(no error line) " + standardError;
}

// Cuts the collected byte stream into packets, each one header plus the payload length its header
// states; empty input gives no packets, and a last packet cut short throws.
std::vector<AvPacket> splitPackets(const std::string& bytes) {
    std::vector<AvPacket> packets;
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    std::size_t at = 0;
    while (at < bytes.size()) {
        const AvPacketHeader header = decodeAvPacketHeader(std::span(data + at, bytes.size() - at));
        const std::size_t length = avPacketHeaderBytes + header.payloadLength;
        // A stream stopped mid-packet is reported rather than decoded from a short span.
        if (at + length > bytes.size()) {
            throw std::runtime_error("the stream ends inside a packet");
        }
        packets.push_back(decodeAvPacket(std::span(data + at, length)));
        at += length;
    }
    return packets;
}

// The worker's own verifier accepts the stream and rewrites it byte for byte.
void expectVerifiedByWorker(const std::string& bytes, std::size_t videoPackets, std::size_t audioPackets) {
    // verify-av reads the received bytes and writes its own re-encoding; its stdout must be
    // exactly the packet counts, and the re-encoding must equal the input byte for byte.
    test::TempDir dir;
    test::writeFileBytes(dir / "received.av", bytes);
    const test::ProcessResult verified =
        test::runProcess({test::workerBinary(), "verify-av", "--input-file", (dir / "received.av").string(),
                          "--roundtrip-file", (dir / "roundtrip.av").string()});
    // An ASSERT here returns only from this helper, so the test goes on to its later checks.
    ASSERT_EQ(verified.exitCode, 0) << verified.err;
    EXPECT_EQ(verified.out, "{\"videoPackets\":" + std::to_string(videoPackets) +
                                ",\"audioPackets\":" + std::to_string(audioPackets) + "}\n");
    EXPECT_TRUE(test::readFileBytes(dir / "roundtrip.av") == bytes);
}

// Silence, then the player's numbered frames without a gap, a repeat or a changed bit: n left, -n right.
// Returns how many numbered frames arrived.
std::uint64_t expectPlayedSignal(const std::vector<const AvPacket*>& audio) {
    // Payloads are interleaved stereo floats, two per frame, copied in stream order; audio must
    // not be empty because its front sets the starting position.
    std::vector<float> samples;
    std::uint64_t position = audio.front()->samplePosition;
    for (const AvPacket* packet : audio) {
        // Each packet must start where the previous one ended: a packet at position 0 with 480
        // frames requires the next to start at 480.
        if (packet->samplePosition != position) {
            ADD_FAILURE() << "audio sequence " << packet->sequence << " starts at " << packet->samplePosition
                          << " where the previous one ended at " << position;
            return 0;
        }
        position = packet->samplePosition + packet->frameCount;
        const std::size_t first = samples.size();
        samples.resize(first + std::size_t{packet->frameCount} * 2);
        std::memcpy(samples.data() + first, packet->payload.data(), packet->payload.size());
    }
    const std::size_t frames = samples.size() / 2;
    std::size_t start = 0;
    // Leading frames with both channels zero are the silence recorded before the player began.
    while (start < frames && samples[start * 2] == 0.0F && samples[start * 2 + 1] == 0.0F) {
        ++start;
    }
    const float firstNumber = start < frames ? samples[start * 2] : 0.0F;
    // With silence before it, the signal must begin at number 1; with none, the stream began
    // mid-signal and whatever number came first is the base.
    if (start > 0) {
        EXPECT_EQ(firstNumber, 1.0F) << "the numbered frames follow the silence from their first";
    }
    for (std::size_t frame = start; frame < frames; ++frame) {
        // Whole numbers stay exact in float up to 2^24, far beyond ten seconds at 48 kHz, so exact
        // comparison holds.
        const float number = firstNumber + static_cast<float>(frame - start);
        if (samples[frame * 2] != number || samples[frame * 2 + 1] != -number) {
            ADD_FAILURE() << "frame " << frame << " of the stream carries " << samples[frame * 2] << ", "
                          << samples[frame * 2 + 1] << " where the player's frame " << number << " belongs";
            break;
        }
    }
    // Counts every frame after the silence, including any past a reported mismatch.
    return frames - start;
}

// Presentation times step by the exact cadence from the first, durations carry its remainder, repeats
// re-send the frame they repeat.
void expectVideoCadence(const std::vector<const AvPacket*>& video, const Target& target) {
    // elapsedNs(n) is the floored time of frame n; at 30000/1001, elapsedNs(1) = 33,366,666 and
    // elapsedNs(2) = 66,733,333, so durations run 33,366,666 then 33,366,667 and their sum never
    // drifts from the exact cadence.
    const std::uint64_t intervalNumerator = std::uint64_t{target.fpsDenominator} * 1'000'000'000;
    const auto elapsedNs = [&](std::uint64_t frames) { return frames * intervalNumerator / target.fpsNumerator; };
    const AvPacket& first = *video.front();
    EXPECT_EQ(first.flags, 0) << "the first video packet carries a captured frame";
    // A frame is presented one interval after it was captured.
    EXPECT_EQ(first.presentationTimeNs, first.captureTimeNs + elapsedNs(1));
    for (std::size_t i = 0; i < video.size(); ++i) {
        const AvPacket& packet = *video[i];
        SCOPED_TRACE("video packet " + std::to_string(i) + ", sequence " + std::to_string(packet.sequence));
        ASSERT_EQ(packet.width, target.width);
        ASSERT_EQ(packet.height, target.height);
        ASSERT_EQ(packet.fpsNumerator, target.fpsNumerator);
        ASSERT_EQ(packet.fpsDenominator, target.fpsDenominator);
        // Times count from the first packet, repeats included, so every packet takes the next slot
        // of the cadence.
        ASSERT_EQ(packet.presentationTimeNs - first.presentationTimeNs, elapsedNs(i));
        ASSERT_EQ(packet.durationNs, elapsedNs(i + 1) - elapsedNs(i));
        if (i == 0) {
            continue;
        }
        const AvPacket& previous = *video[i - 1];
        // A repeat shares its capture time and bytes with the packet before it; every fresh
        // capture must be strictly later.
        if ((packet.flags & avFlagRepeatedCapture) != 0) {
            ASSERT_EQ(packet.captureTimeNs, previous.captureTimeNs);
            ASSERT_TRUE(packet.payload == previous.payload) << "a repeat carries the access unit it repeats";
        } else {
            ASSERT_GT(packet.captureTimeNs, previous.captureTimeNs);
        }
    }
}

// PSNR of a decoded picture's three 10-bit planes against the planes the capture's conversion makes.
double planesPsnr(const DecodedPicture& picture, std::span<const std::uint8_t> expected) {
    // Decoded rows may carry stride padding while expected planes are packed tightly one after
    // another, so each source keeps its own row offset; samples are little-endian 16-bit.
    double squares = 0;
    std::size_t samples = 0;
    std::size_t offset = 0;
    for (int plane = 0; plane < 3; ++plane) {
        const std::size_t rowBytes = static_cast<std::size_t>(picture.planeWidth[plane]) * 2;
        for (int row = 0; row < picture.planeHeight[plane]; ++row) {
            const std::uint8_t* got = picture.planes[plane].data() + row * picture.planeStride[plane];
            const std::uint8_t* want = expected.data() + offset + row * rowBytes;
            for (std::size_t at = 0; at < rowBytes; at += 2) {
                const double error = (got[at] | (got[at + 1] << 8)) - (want[at] | (want[at + 1] << 8));
                squares += error * error;
            }
            samples += rowBytes / 2;
        }
        offset += rowBytes * static_cast<std::size_t>(picture.planeHeight[plane]);
    }
    const double mse = squares / static_cast<double>(samples);
    // Peak is 1023 for 10-bit samples; identical planes give 99 instead of dividing by zero. For
    // example, an MSE of 1 gives 10 * log10(1046529), about 60.2 dB.
    return mse == 0 ? 99.0 : 10 * std::log10(1023.0 * 1023.0 / mse);
}

// What expectScreenPictures gathers for the summary line and for pictureDelaysNs.
struct PictureFigures {
    std::vector<double> psnr;  // one per captured frame
    // The first frame to show each picture: its number and capture time, in the stream's order.
    std::vector<std::pair<std::uint32_t, std::uint64_t>> firstShown;
};

// Every captured frame shows a picture the screen held, in the screen's order with none skipped, and
// matches that picture as the capture converts it.
PictureFigures expectScreenPictures(const std::vector<const AvPacket*>& video,
                                    const std::vector<test::PaintedPicture>& painted, const Target& target) {
    // Repeats are skipped because their payload equals a frame already checked.
    PictureFigures figures;
    const std::unique_ptr<JpegXsDecoder> decoder = JpegXsDecoder::create();
    // Builds the expected planes the way the capture does, from the 640x360 screen to the target
    // size.
    CaptureGpuColor converter(kScreenWidth, kScreenHeight, target.width, target.height);
    // One decode table from the first painted picture serves every picture, so all are taken to
    // share its bit depth.
    const std::vector<float> decode = srgbDecodeTable(painted.front().bits);
    // Each painted picture is converted once, however many frames show it.
    std::map<std::uint32_t, LargeBuffer<std::uint8_t>> expected;  // converted, by picture number
    std::optional<std::uint32_t> lastNumber;
    for (const AvPacket* packet : video) {
        if ((packet->flags & avFlagRepeatedCapture) != 0) {
            continue;
        }
        SCOPED_TRACE("video sequence " + std::to_string(packet->sequence));
        const JpegXsDecodeResult decoded = decoder->decode(packet->payload, {.planes = true}, nullptr);
        EXPECT_EQ(decoded.frameCount, 1u);
        const DecodedPicture& picture = decoded.picture;
        EXPECT_EQ(picture.pixelFormat, "yuv422p10le");
        EXPECT_EQ(picture.width, static_cast<std::int32_t>(target.width));
        EXPECT_EQ(picture.height, static_cast<std::int32_t>(target.height));
        // The picture's number is read from the luma plane of the decoded frame.
        const std::optional<std::uint32_t> number = test::ScreenPainter::numberShown(
            picture.planes[0].data(), static_cast<std::size_t>(picture.planeStride[0]), target.width, target.height);
        EXPECT_TRUE(number.has_value()) << "the frame shows no painted picture";
        const auto source = std::find_if(painted.begin(), painted.end(),
                                         [&](const test::PaintedPicture& p) { return number && p.number == *number; });
        if (!number || source == painted.end()) {
            ADD_FAILURE() << "the frame shows picture " << number.value_or(0) << ", which was never painted";
            continue;
        }
        // Each frame must show the previous frame's picture or the next one painted; skipping a
        // picture fails.
        if (lastNumber) {
            EXPECT_TRUE(*number == *lastNumber || *number == *lastNumber + 1)
                << "picture " << *number << " follows picture " << *lastNumber;
        }
        // Records only the first frame showing each new number, with its capture time.
        if (!lastNumber || *number != *lastNumber) {
            figures.firstShown.emplace_back(*number, packet->captureTimeNs);
        }
        lastNumber = number;
        auto& planes = expected[*number];
        if (planes.empty()) {
            planes = converter.convertFrame(CaptureGpuColor::PackedImage{source->pixels.data(), source->strideBytes,
                                                                         source->redShift, source->greenShift,
                                                                         source->blueShift, source->bits, decode});
        }
        figures.psnr.push_back(planesPsnr(picture, planes));
    }
    return figures;
}

// Where the worker's source clock starts on the test's steady clock, as the audio tells it: when the
// player says numbered frame n played, less the time the stream gives that frame. The median of a few.
std::int64_t audioOriginNs(const std::vector<const AvPacket*>& audio, std::uint64_t numberedFrames,
                           const test::PulsePlayer& player) {
    // Samples the numbered frames at 1/5 through 4/5 of their count; for 150,000 frames these are
    // numbers 30,000, 60,000, 90,000 and 120,000.
    std::vector<std::int64_t> origins;
    for (std::uint64_t fifth = 1; fifth < 5; ++fifth) {
        const float number = static_cast<float>(numberedFrames * fifth / 5);
        for (const AvPacket* packet : audio) {
            float left = 0;
            std::memcpy(&left, packet->payload.data(), sizeof left);
            // A packet's first left sample is the number of its first frame; packets starting in
            // silence are never used, and the one whose range holds the target number gives its
            // time.
            if (left != 0.0F && number >= left && number < left + static_cast<float>(packet->frameCount)) {
                // Stream time of that frame is the packet's capture time plus its offset at 48
                // kHz; subtracting it from when the player played the frame gives the source
                // clock's origin.
                const auto frameNs = static_cast<std::int64_t>(packet->captureTimeNs) +
                                     static_cast<std::int64_t>(number - left) * 1'000'000'000 / 48'000;
                origins.push_back(player.playedAtNs(static_cast<std::uint64_t>(number)) - frameNs);
            }
        }
    }
    // Exactly one packet should match each of the four numbers, and the four origins must agree
    // within 2 ms.
    EXPECT_EQ(origins.size(), 4u);
    std::sort(origins.begin(), origins.end());
    EXPECT_LT(origins.back() - origins.front(), 2'000'000) << "the audio's times disagree with the player's";
    // With four origins this takes the upper middle one; with none it returns 0.
    return origins.empty() ? 0 : origins[origins.size() / 2];
}

// How long after the painter put each picture on the screen the stream says it was captured, on the
// audio's clock: what lip sync rests on. The first picture was on the screen before the capture began.
std::vector<std::int64_t> pictureDelaysNs(const PictureFigures& figures,
                                          const std::vector<test::PaintedPicture>& painted, std::int64_t originNs) {
    // Starts at the second picture, since the first was painted before capture began and its delay
    // would mean nothing.
    std::vector<std::int64_t> delays;
    for (std::size_t i = 1; i < figures.firstShown.size(); ++i) {
        const auto& [number, captureNs] = figures.firstShown[i];
        const auto source = std::find_if(painted.begin(), painted.end(),
                                         [&](const test::PaintedPicture& p) { return p.number == number; });
        // Capture time moved onto the test's steady clock, less when the picture was painted;
        // sorted so front is the minimum, back the maximum and the middle the median.
        delays.push_back(originNs + static_cast<std::int64_t>(captureNs) - source->paintedAtNs);
    }
    std::sort(delays.begin(), delays.end());
    return delays;
}

// One success run: protocol, screen depth in bits, encoded size and frame rate.
struct AvCase {
    const char* name;
    bool srt;
    int depth;
    std::uint32_t width;  // encoded; the screen is 640 x 360
    std::uint32_t height;
    std::uint32_t fpsNumerator;
    std::uint32_t fpsDenominator;
};

// Named by their label alone in test listings (and so in ctest's test names).
void PrintTo(const AvCase& c, std::ostream* out) { *out << c.name; }

// No fixture state; each run starts its own screen, listener and worker.
class PublishAvCommand : public ::testing::TestWithParam<AvCase> {};

TEST_P(PublishAvCommand, SendsTheScreenAndTheSinksSoundUntilStop) {
    const AvCase& c = GetParam();
    if (!haveSoundServer()) GTEST_SKIP() << "no PulseAudio server (./run.sh test starts one)";
    const std::unique_ptr<test::XvfbServer> screen = test::XvfbServer::start(c.depth, kScreenWidth, kScreenHeight);
    if (!screen) GTEST_SKIP() << "Xvfb cannot start here";
    // The painter changes the picture every 300 ms, which lets roughly three seconds of capture
    // pass the five-picture minimum.
    test::ScreenPainter painter(screen->display(), milliseconds(300));

    const Link link = Link::fresh(c.srt);
    // The listener must be up before the worker starts, or its connect fails as in the
    // closed-listener failure cases.
    test::StreamCollector collector(link.listenerUrl());
    ASSERT_TRUE(test::waitForLoopbackListener(c.srt, link.port, std::chrono::seconds(5)));
    Target target;
    target.outputUrl = link.callerUrl();
    target.width = c.width;
    target.height = c.height;
    target.fpsNumerator = c.fpsNumerator;
    target.fpsDenominator = c.fpsDenominator;
    test::TempDir dir;
    const auto publisher = startPublisher(dir, *screen, target);
    // If the line never comes within 10 s, the test still waits for the worker and collects its
    // stderr before failing below.
    const bool publishing = publisher->waitForOutput(kPublishingLine, milliseconds(10'000));

    std::optional<test::PulsePlayer> player;
    if (publishing) {
        // The signal starts while the worker already records the sink, so its first frame is in the stream;
        // it plays on until the worker has ended.
        player.emplace(kSink, 10 * kRate, kRate / 4);
        // Three seconds of signal is about 144,000 frames at 48 kHz, well above the one-second
        // minimum checked later.
        std::this_thread::sleep_for(milliseconds(3'000));
        publisher->writeInput("STOP\n");
    }
    // The worker ends first, then the collector drains, then painting stops, so the screen keeps
    // changing for the whole capture and all three are stopped before any ASSERT can return.
    const test::ProcessResult result = publisher->wait(milliseconds(20'000));
    const test::StreamCollector::Result received = collector.finish(milliseconds(10'000));
    painter.stop();
    ASSERT_TRUE(publishing) << result.err;
    // player is engaged only when publishing, which the ASSERT just above guarantees.
    EXPECT_EQ(player->underflows(), 0) << "the test's own player ran dry";
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    ASSERT_TRUE(received.connected) << received.end;

    std::vector<AvPacket> packets;
    ASSERT_NO_THROW(packets = splitPackets(received.bytes)) << "the stream ended with " << received.end;
    std::vector<const AvPacket*> audio;
    std::vector<const AvPacket*> video;
    std::uint64_t repeats = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const AvPacket& packet = packets[i];
        // Sequences start at 1 and count packets of both kinds together without a gap.
        ASSERT_EQ(packet.sequence, i + 1);
        ASSERT_EQ(packet.profileId, kProfile);
        ASSERT_EQ(packet.sourceGeneration, kGenerationBytes);
        (packet.mediaKind == avMediaAudio ? audio : video).push_back(&packet);
        repeats += packet.mediaKind == avMediaVideo && (packet.flags & avFlagRepeatedCapture) != 0 ? 1 : 0;
    }
    ASSERT_FALSE(audio.empty());
    ASSERT_FALSE(video.empty());
    // The stop summary's counts must match the stream: capturedFrames is video packets less
    // repeats.
    EXPECT_EQ(result.out, std::string(kPublishingLine) + "{\"event\":\"program-av-stopped\",\"audioPackets\":" +
                              std::to_string(audio.size()) + ",\"videoPackets\":" + std::to_string(video.size()) +
                              ",\"capturedFrames\":" + std::to_string(video.size() - repeats) +
                              ",\"repeatedFrames\":" + std::to_string(repeats) + "}\n");

    expectVerifiedByWorker(received.bytes, video.size(), audio.size());
    const std::uint64_t numberedFrames = expectPlayedSignal(audio);
    // kRate frames is one second of the player's signal.
    EXPECT_GT(numberedFrames, kRate) << "at least a second of the player's signal";
    expectVideoCadence(video, target);
    const std::vector<test::PaintedPicture> painted = painter.pictures();
    PictureFigures figures = expectScreenPictures(video, painted, target);
    // At least five distinct pictures, so pictureDelaysNs has at least four delays.
    ASSERT_GE(figures.firstShown.size(), 5u) << "the screen changed every 300 ms";
    const std::vector<std::int64_t> delaysNs =
        pictureDelaysNs(figures, painted, audioOriginNs(audio, numberedFrames, *player));
    // Sorted so front is the worst frame and the middle entry the median for the summary.
    std::sort(figures.psnr.begin(), figures.psnr.end());
    std::printf(
        "publish-av %s depth %d %ux%u at %u/%u: %zu audio packets (%llu numbered frames), %zu video packets "
        "(%llu captured, %llu repeated), %zu pictures; PSNR min %.2f dB, median %.2f dB; captured %.1f ms "
        "(median) to %.1f ms (max) after painting, on the audio's clock\n",
        c.srt ? "srt" : "tcp", c.depth, c.width, c.height, c.fpsNumerator, c.fpsDenominator, audio.size(),
        static_cast<unsigned long long>(numberedFrames), video.size(),
        static_cast<unsigned long long>(video.size() - repeats), static_cast<unsigned long long>(repeats),
        figures.firstShown.size(), figures.psnr.front(), figures.psnr[figures.psnr.size() / 2],
        static_cast<double>(delaysNs[delaysNs.size() / 2]) / 1e6, static_cast<double>(delaysNs.back()) / 1e6);
    // The worst captured frame must still reach 40 dB against its conversion.
    EXPECT_GT(figures.psnr.front(), 40.0);
    // A picture is read after it was drawn, and well within the capture's 100 ms window; the audio's
    // clock is trusted to a couple of milliseconds.
    EXPECT_GT(delaysNs.front(), -2'000'000);
    EXPECT_LT(delaysNs.back(), 100'000'000);
}

// Each protocol runs at each screen depth, once at 640x360 and 30000/1001 fps and once at 320x180
// and 25 fps, so both sizes and rates meet both protocols.
INSTANTIATE_TEST_SUITE_P(Links, PublishAvCommand,
                         ::testing::Values(AvCase{"TcpDepth30", false, 30, 640, 360, 30'000, 1'001},
                                           AvCase{"SrtDepth30", true, 30, 320, 180, 25, 1},
                                           AvCase{"TcpDepth24", false, 24, 320, 180, 25, 1},
                                           AvCase{"SrtDepth24", true, 24, 640, 360, 30'000, 1'001}),
                         [](const ::testing::TestParamInfo<AvCase>& info) { return std::string(info.param.name); });

// One failing run: whether a listener is up, which sink is named, how soon the authority expires,
// whether publishing gets announced first, and the exact expected error message.
struct FailureCase {
    const char* name;
    bool srt;
    bool listening;
    const char* audioEndpointId;
    std::uint64_t expiresInMs;
    bool announced;  // publishing had begun when the failure came
    const char* message;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class PublishAvCommandFailure : public ::testing::TestWithParam<FailureCase> {};

// A run that cannot go on ends with exit code 1 and one error line naming the first failure, and what
// stopping the parts that had started met.
TEST_P(PublishAvCommandFailure, EndsWithItsFirstFailure) {
    const FailureCase& c = GetParam();
    if (!haveSoundServer()) GTEST_SKIP() << "no PulseAudio server (./run.sh test starts one)";
    // Failures do not depend on depth, so every run uses a 24-bit screen.
    const std::unique_ptr<test::XvfbServer> screen = test::XvfbServer::start(24, kScreenWidth, kScreenHeight);
    if (!screen) GTEST_SKIP() << "Xvfb cannot start here";
    const Link link = Link::fresh(c.srt);
    std::unique_ptr<test::StreamCollector> collector;
    if (c.listening) {
        collector = std::make_unique<test::StreamCollector>(link.listenerUrl());
        ASSERT_TRUE(test::waitForLoopbackListener(c.srt, link.port, std::chrono::seconds(5)));
    }
    Target target;
    target.outputUrl = link.callerUrl();
    target.audioEndpointId = c.audioEndpointId;
    target.expiresAtEpochMs = utcNowMs() + c.expiresInMs;
    test::TempDir dir;
    const auto publisher = startPublisher(dir, *screen, target);
    // No STOP is written; the worker must end on its own through the failure within 30 s.
    const test::ProcessResult result = publisher->wait(milliseconds(30'000));
    // Prints the stderr so the worker's actual error line shows in the test log.
    std::printf("%s: %s", c.name, result.err.c_str());

    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_EQ(errorMessage(result.err), c.message);
    // Only a run that failed after publishing began printed the publishing line; otherwise stdout
    // is empty.
    EXPECT_EQ(result.out, c.announced ? kPublishingLine : "");
}

// ExpiredAuthority expires 2.5 s after start, after publishing is announced; an unknown sink also
// fails when its audio part stops, so that error appears again under cleanup, while the others
// report an empty cleanup.
INSTANTIATE_TEST_SUITE_P(
    Runs, PublishAvCommandFailure,
    ::testing::Values(
        FailureCase{"ClosedTcpListener", false, false, kSink, 600'000, false,
                    "AV publisher failed: primary=Unable to open VXLF AVIO output stream: Connection refused; "
                    "cleanup="},
        FailureCase{"ClosedSrtListener", true, false, kSink, 600'000, false,
                    "AV publisher failed: primary=Unable to open VXLF AVIO output stream: Input/output error; "
                    "cleanup="},
        FailureCase{"ExpiredAuthority", false, true, kSink, 2'500, true,
                    "AV publisher failed: primary=AV publisher authority expired.; cleanup="},
        FailureCase{"UnknownAudioEndpoint", false, true, "xs_sink_missing", 600'000, false,
                    "AV publisher failed: primary=Selected program audio endpoint is unavailable (HRESULT 5).; "
                    "cleanup=audio stop: Selected program audio endpoint is unavailable (HRESULT 5).; "}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vexlor::xs
