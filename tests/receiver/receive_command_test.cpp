/*
 * Runs the worker binary's receive subcommand end to end as a child process. It checks the exit
 * code, standard error, the JSON summary printed on standard output and the JSON-lines telemetry
 * file. The fixture's input() writes a VXLF stream built from one 128x48 JPEG XS test codestream,
 * and receive() writes a bootstrap naming it, then runs the worker. Exit code 0 is a clean
 * receive, 65 a receive that finished with counted errors, and 1 a failure before worker-start.
 * Window tests use the X display in DISPLAY and skip without one, and the rate test serves frames
 * from a loopback TCP server.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <thread>

#include "present/renderer_window_probe.h"
#include "support/loopback_tcp_server.h"
#include "support/process.h"
#include "support/summary_field.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "wire/little_endian.h"
#include "wire/vxlf_frame.h"
#include "wire/wire_test_frames.h"

namespace vexlor::xs {
namespace {

using test::summaryField;
using Bytes = std::vector<std::uint8_t>;

// Reads a .jxs test vector from the data directory fixed at build time.
Bytes vectorCodestream(const std::string& name) {
    const std::string text = test::readFileBytes(std::string(XS_TEST_DATA_DIR) + "/jpegxs/" + name + ".jxs");
    return Bytes(text.begin(), text.end());
}

// A limited-range 10-bit 4:2:2 25 fps frame header for the 128x48 test codestream.
VxlfFrameHeader headerFor(std::uint64_t frameId) {
    VxlfFrameHeader header = test::validFrameHeader(frameId);
    header.profileId = "test";
    header.width = 128;
    header.height = 48;
    return header;
}

std::string frameBytes(const VxlfFrameHeader& header, const Bytes& payload) {
    const Bytes frame = encodeVxlfFrame(header, payload);
    return std::string(frame.begin(), frame.end());
}

// Frames 1..frames, each header changed by `adjust` when given.
std::string stream(std::uint64_t frames, const Bytes& payload,
                   const std::function<void(VxlfFrameHeader&)>& adjust = {}) {
    std::string bytes;
    for (std::uint64_t id = 1; id <= frames; ++id) {
        VxlfFrameHeader header = headerFor(id);
        // adjust runs after headerFor, so it can override any field the defaults set.
        if (adjust) {
            adjust(header);
        }
        bytes += frameBytes(header, payload);
    }
    return bytes;
}

// An unset or empty DISPLAY counts as no display.
bool hasDisplay() {
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && *display != '\0';
}

// Counts occurrences of "event":"<event>" in the raw telemetry text; the closing quote in the
// needle keeps a name from matching a longer event name that begins with it.
int countEvents(const std::string& telemetry, const std::string& event) {
    int count = 0;
    const std::string needle = "\"event\":\"" + event + "\"";
    for (std::size_t at = telemetry.find(needle); at != std::string::npos; at = telemetry.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

class ReceiveCommand : public ::testing::Test {
protected:
    // Each bootstrap names t.jsonl in the temp directory as its telemetry file, ahead of the
    // members given.
    test::ProcessResult receive(const std::string& bootstrapMembers) {
        test::writeFileBytes(dir_ / "bootstrap.json",
                             "{\"telemetryPath\":\"" + (dir_ / "t.jsonl").string() + "\"," + bootstrapMembers + "}");
        return test::runProcess(
            {test::workerBinary(), "receive", "--bootstrap-json", (dir_ / "bootstrap.json").string()});
    }

    std::string input(const std::string& bytes) {
        test::writeFileBytes(dir_ / "in.vxlf", bytes);
        // Returns a JSON member without braces, so callers append further members after a comma.
        return "\"inputPath\":\"" + (dir_ / "in.vxlf").string() + "\"";
    }

    std::string telemetry() const {
        // Empty when the worker never created the telemetry file.
        return std::filesystem::exists(dir_ / "t.jsonl") ? test::readFileBytes(dir_ / "t.jsonl") : "";
    }

    test::TempDir dir_;
    Bytes payload_ = vectorCodestream("p05_422_128x48_uniform");
};

TEST_F(ReceiveCommand, CleanStreamMeetsEveryExpectation) {
    const auto result = receive(input(stream(30, payload_)) +
                                ",\"expectedFrames\":30,\"decodeJpegXs\":true,\"expectedDecodedFrames\":30,"
                                "\"expectedWidth\":128,\"expectedHeight\":48,\"expectedPixelFormat\":\"yuv422p10le\"");
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(summaryField(result.out, "ok"), "true");
    EXPECT_EQ(summaryField(result.out, "framesReceived"), "30");
    EXPECT_EQ(summaryField(result.out, "firstFrameId"), "1");
    EXPECT_EQ(summaryField(result.out, "lastFrameId"), "30");
    EXPECT_EQ(summaryField(result.out, "decodedFrames"), "30");
    EXPECT_EQ(summaryField(result.out, "errors"), "0");
    EXPECT_EQ(summaryField(result.out, "expectedFps"), "25.000");
    EXPECT_EQ(summaryField(result.out, "firstError"), "\"\"");
    const std::string events = telemetry();
    EXPECT_EQ(countEvents(events, "worker-start"), 1);
    EXPECT_EQ(countEvents(events, "frame-received"), 30);
    EXPECT_EQ(countEvents(events, "frame-decoded"), 30);
    EXPECT_EQ(countEvents(events, "worker-summary"), 1);
    EXPECT_NE(events.find("\"event\":\"frame-received\",\"frameId\":1,\"payloadLength\":2304,\"profileId\":\"test\","
                          "\"width\":128,\"height\":48,\"fpsNumerator\":25,\"fpsDenominator\":1,\"bitDepth\":10,"
                          "\"chroma\":\"4:2:2\",\"pixelFormat\":\"yuv422p10le\",\"colorRange\":\"limited\","
                          "\"nativeWarningCount\":0,\"nativeErrorCount\":0}"),
              std::string::npos);
    // The worker-summary event embeds the same summary the worker prints, minus the newline that
    // ends standard output.
    EXPECT_NE(events.find("\"event\":\"worker-summary\",\"summary\":" + result.out.substr(0, result.out.size() - 1)),
              std::string::npos);
}

// Five frames are on disk, but the receive stops after the third.
TEST_F(ReceiveCommand, StopsAtExpectedFramesAndDropsTheRestOfTheRead) {
    const auto result = receive(input(stream(5, payload_)) + ",\"expectedFrames\":3");
    EXPECT_EQ(summaryField(result.out, "framesReceived"), "3");
    EXPECT_EQ(summaryField(result.out, "lastFrameId"), "3");
    EXPECT_EQ(countEvents(telemetry(), "frame-received"), 3);
}

TEST_F(ReceiveCommand, CorruptAccessUnitIsOneDecodeErrorAndTheNextFrameDecodes) {
    Bytes cut = payload_;
    cut.back() = 0x00;  // no end-of-codestream marker
    const std::string bytes =
        frameBytes(headerFor(1), payload_) + frameBytes(headerFor(2), cut) + frameBytes(headerFor(3), payload_);
    const auto result = receive(input(bytes) + ",\"decodeJpegXs\":true");
    EXPECT_EQ(result.exitCode, 65);
    EXPECT_EQ(summaryField(result.out, "decodeErrors"), "1");
    EXPECT_EQ(summaryField(result.out, "errors"), "1");
    EXPECT_EQ(summaryField(result.out, "decodedFrames"), "2");
    EXPECT_EQ(summaryField(result.out, "firstError"), "\"JPEG XS access unit is missing its exact boundary markers.\"");
    EXPECT_EQ(countEvents(telemetry(), "decode-error"), 1);
}

TEST_F(ReceiveCommand, MismatchedPixelFormatCountsEveryFrame) {
    const auto result =
        receive(input(stream(4, payload_)) + ",\"decodeJpegXs\":true,\"expectedPixelFormat\":\"yuv444p10le\"");
    EXPECT_EQ(result.exitCode, 65);
    EXPECT_EQ(summaryField(result.out, "decodedPixelFormatMismatch"), "4");
    EXPECT_EQ(summaryField(result.out, "firstError"), "\"JPEG XS decoded pixel format mismatch.\"");
}

TEST_F(ReceiveCommand, DamageAndTailAreCountedNotFatal) {
    // Four junk bytes make one resync that drops 4 bytes, the absent id 2 is one gap frame, and
    // frame 4, cut to its first 200 bytes, is still buffered at the end.
    const std::string bytes = "junk" + frameBytes(headerFor(1), payload_) + frameBytes(headerFor(3), payload_) +
                              frameBytes(headerFor(4), payload_).substr(0, 200);
    const auto result = receive(input(bytes));
    EXPECT_EQ(result.exitCode, 65);
    EXPECT_EQ(summaryField(result.out, "framesReceived"), "2");
    EXPECT_EQ(summaryField(result.out, "resyncEvents"), "1");
    EXPECT_EQ(summaryField(result.out, "droppedBytes"), "4");
    EXPECT_EQ(summaryField(result.out, "gapFrames"), "1");
    EXPECT_EQ(summaryField(result.out, "bufferedBytesAtEnd"), "200");
    EXPECT_EQ(summaryField(result.out, "firstError"), "\"Input ended with an incomplete VXLF frame buffered.\"");
    EXPECT_NE(telemetry().find("\"event\":\"frame-error\",\"reason\":\"INCOMPLETE_PAYLOAD\",\"message\":\"Input ended "
                               "with buffered bytes\",\"bufferedBytes\":200,"),
              std::string::npos);
}

TEST_F(ReceiveCommand, MissingInputIsAProcessErrorWithoutWorkerStart) {
    // An open failure ends the run before worker-start: no summary on standard output, one error
    // line on standard error, exit code 1.
    const auto result = receive("\"inputPath\":\"" + (dir_ / "missing.vxlf").string() + "\"");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "orvane-xs-worker error: Unable to open VXLF input stream: " +
                              (dir_ / "missing.vxlf").string() + "; native warnings=0; native errors=0\n");
    EXPECT_EQ(countEvents(telemetry(), "worker-start"), 0);
}

// One header with good checks that declares 4 GiB must not swallow the stream behind it: it is one
// damaged frame, and the receive holds no more than a frame at a time while 100 MB pass through.
TEST_F(ReceiveCommand, HugeDeclaredPayloadIsOneDamagedFrameNotTheRestOfTheStream) {
    const auto picture = [](VxlfFrameHeader& header) {
        header.width = 1280;
        header.height = 720;
    };
    VxlfFrameHeader swallowerHeader = headerFor(1);
    picture(swallowerHeader);
    Bytes swallower = encodeVxlfFrame(swallowerHeader, {});
    // Overwrites the payload length at byte 80 with 4 GiB, then recomputes the header CRC at byte
    // 92 over the header bytes, so the forged header still passes its checks.
    little_endian::write64(swallower.data() + 80, 4ull << 30);
    little_endian::write32(swallower.data() + 92, vxlfHeaderCrc(std::span(swallower).first(vxlfHeaderBytes)));
    // 720p at 3 bits per pixel, as the pictures behind such a header are. The stream is written frame by
    // frame: a child's peak resident set counts the test's own peak at the spawn.
    {
        // The file closes at the end of this block, so it is flushed before the worker reads it.
        std::ofstream file(dir_ / "in.vxlf", std::ios::binary);
        file.write(reinterpret_cast<const char*>(swallower.data()), static_cast<std::streamsize>(swallower.size()));
        // 1280 x 720 x 3 bits / 8 = 345,600 bytes per frame; 300 frames make about 104 MB.
        const Bytes payload = test::patternPayload(345'600);
        for (std::uint64_t id = 1; id <= 300; ++id) {
            VxlfFrameHeader header = headerFor(id);
            picture(header);
            file << frameBytes(header, payload);
        }
    }
    const auto result = receive("\"inputPath\":\"" + (dir_ / "in.vxlf").string() + "\",\"strictTiming\":false");
    std::cout << "peak resident set of the receive: " << result.peakResidentKb << " KiB\n";
    EXPECT_EQ(result.exitCode, 65) << result.err;
    // All 300 frames behind the forged header still arrive, and only that header is counted as an
    // error, with no resync.
    EXPECT_EQ(summaryField(result.out, "framesReceived"), "300");
    EXPECT_EQ(summaryField(result.out, "lastFrameId"), "300");
    EXPECT_EQ(summaryField(result.out, "errors"), "1");
    EXPECT_EQ(summaryField(result.out, "resyncEvents"), "0");
    EXPECT_EQ(summaryField(result.out, "bufferedBytesAtEnd"), "0");
    EXPECT_EQ(summaryField(result.out, "firstError"), "\"VXLF payload length is too large.\"");
    EXPECT_NE(telemetry().find("\"event\":\"frame-error\",\"reason\":\"INVALID_FIELD\",\"message\":\"VXLF payload "
                               "length is too large.\","),
              std::string::npos);
    // The 64 MiB ceiling is far below both the declared 4 GiB and the 104 MB stream.
    EXPECT_LT(result.peakResidentKb, 64 * 1024);
}

// Standard error carries the worker's own line and nothing else, also when the libraries under the window
// find no display and no runtime directory (where a Wayland client library would complain).
TEST_F(ReceiveCommand, WindowLibrariesDoNotWriteOnStandardError) {
    struct ErrCase {
        const char* name;
        bool display;
        std::string members;
        int exitCode;
        std::string err;
        std::string firstError;
    };
    const std::string window =
        input(stream(3, payload_)) + ",\"decodeJpegXs\":true,\"renderWindow\":true,\"strictTiming\":false";
    // With width, height and pixel format known up front, the window opens at the start, so
    // failing to create it is a process error with exit 1. Without them it opens at the first
    // picture, and the failure is a counted receive error with exit 65.
    const std::string early = ",\"expectedWidth\":128,\"expectedHeight\":48,\"expectedPixelFormat\":\"yuv422p10le\"";
    const std::vector<ErrCase> cases = {
        {"no display, window opened at the start", false, window + early, 1,
         "orvane-xs-worker error: Unable to create XS renderer window.; native warnings=0; native errors=0\n", ""},
        {"no display, window opened by the first picture", false, window, 65, "",
         "\"Unable to create XS renderer window.\""},
        {"a display", true, window, 0, "", "\"\""},
    };
    for (const ErrCase& c : cases) {
        // The display case runs only when the test itself has a display.
        if (c.display && !hasDisplay()) {
            continue;
        }
        test::writeFileBytes(dir_ / "bootstrap.json", "{\"telemetryPath\":\"\"," + c.members + "}");
        // env -u unsets these variables, so the window libraries find no runtime directory or
        // Wayland display; DISPLAY is unset too in the no-display cases.
        std::vector<std::string> command = {"/usr/bin/env", "-u", "XDG_RUNTIME_DIR", "-u", "WAYLAND_DISPLAY"};
        if (!c.display) {
            command.insert(command.end(), {"-u", "DISPLAY"});
        }
        command.insert(command.end(),
                       {test::workerBinary(), "receive", "--bootstrap-json", (dir_ / "bootstrap.json").string()});
        const auto result = test::runProcess(command);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.name << ": " << result.out;
        EXPECT_EQ(result.err, c.err) << c.name;
        if (!c.firstError.empty()) {
            EXPECT_EQ(summaryField(result.out, "firstError"), c.firstError) << c.name;
        }
    }
}

TEST_F(ReceiveCommand, DirectoryInputIsAProcessErrorNotAnEmptyStream) {
    // A directory named like a stream must fail to open rather than read as zero frames.
    std::filesystem::create_directory(dir_ / "folder.vxlf");
    const auto result = receive("\"inputPath\":\"" + (dir_ / "folder.vxlf").string() + "\"");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "orvane-xs-worker error: Unable to open VXLF input stream: " +
                              (dir_ / "folder.vxlf").string() + "; native warnings=0; native errors=0\n");
}

TEST_F(ReceiveCommand, FullRangeMetadataIsARenderErrorThatEndsTheReceive) {
    if (!hasDisplay()) {
        GTEST_SKIP() << "no X display";
    }
    // colorRangeCode 2 is set on every frame; rendering the first one fails and ends the receive
    // after one frame.
    const std::string bytes = stream(3, payload_, [](VxlfFrameHeader& header) { header.colorRangeCode = 2; });
    const auto result = receive(input(bytes) + ",\"decodeJpegXs\":true,\"renderWindow\":true");
    EXPECT_EQ(result.exitCode, 65) << result.err;
    EXPECT_EQ(summaryField(result.out, "renderErrors"), "1");
    EXPECT_EQ(summaryField(result.out, "framesReceived"), "1");
    EXPECT_EQ(summaryField(result.out, "decodedFrames"), "1");
    EXPECT_EQ(summaryField(result.out, "firstError"),
              "\"XS renderer requires SDR BT.709 limited-range 10-bit metadata.\"");
    EXPECT_EQ(countEvents(telemetry(), "render-error"), 1);
}

TEST_F(ReceiveCommand, ClosingTheWindowEndsPresentationButNotTheReceive) {
    if (!hasDisplay()) {
        GTEST_SKIP() << "no X display";
    }
    // Paced at 10 fps: about 3 s on screen.
    const std::string bytes = stream(30, payload_, [](VxlfFrameHeader& header) { header.fpsNumerator = 10; });
    // Other tests may show windows on the same display at the same time: this one is found by its title.
    const std::string title = "receive close test " + std::to_string(::getpid());
    const std::string members =
        input(bytes) + ",\"decodeJpegXs\":true,\"renderWindow\":true,\"windowTitle\":\"" + title + "\"";
    const std::string display = std::getenv("DISPLAY");
    // This thread plays the user on its own X connection while the main thread blocks in receive.
    std::thread user([this, display, title] {
        test::RendererWindowProbe probe(display);
        std::optional<unsigned long> shown;
        // If no window with this title appears within 5 s, shown stays empty and nothing is sent.
        test::waitUntil(
            [&] {
                for (const auto& window : probe.rendererWindows()) {
                    if (window.title == title) shown = window.window;
                }
                return shown.has_value();
            },
            std::chrono::seconds(5));
        // The user closes a window that has shown something.
        test::waitUntil([&] { return countEvents(telemetry(), "frame-rendered") > 0; }, std::chrono::seconds(5));
        if (shown) probe.sendDeleteWindow(*shown);
    });
    const auto result = receive(members);
    user.join();
    // A closed window gives exit code 65, but receiving and decoding go on through all 30 frames;
    // only rendering stops, so renderedFrames lies between 1 and 29 and matches the frame-rendered
    // events.
    EXPECT_EQ(result.exitCode, 65) << result.err;
    EXPECT_EQ(summaryField(result.out, "renderWindowClosed"), "true");
    EXPECT_EQ(summaryField(result.out, "framesReceived"), "30");
    EXPECT_EQ(summaryField(result.out, "decodedFrames"), "30");
    EXPECT_EQ(summaryField(result.out, "errors"), "0");
    const int rendered = std::stoi(summaryField(result.out, "renderedFrames"));
    EXPECT_GT(rendered, 0);
    EXPECT_LT(rendered, 30);
    EXPECT_EQ(countEvents(telemetry(), "frame-rendered"), rendered);
}

// Serves frames on a TCP socket at a chosen rate, as a live sender would.
test::LoopbackTcpServer pacedTcpSender(std::vector<std::string> frames, std::chrono::microseconds spacing) {
    return test::LoopbackTcpServer([frames = std::move(frames), spacing](int peer) {
        // Send times are fixed from the start, with due advancing by spacing, so one late send
        // does not delay later ones; MSG_NOSIGNAL keeps a closed receiver from raising SIGPIPE in
        // the test.
        auto due = std::chrono::steady_clock::now();
        for (const auto& frame : frames) {
            std::this_thread::sleep_until(due);
            (void)::send(peer, frame.data(), frame.size(), MSG_NOSIGNAL);
            due += spacing;
        }
    });
}

struct RateCase {
    const char* name;
    bool strictTiming;
    const char* ok;
};

// A spacing of 41,667 µs is about 24 fps, against headers that declare 25 fps. With 31 frames and
// one warm-up frame, 30 frames are timed, and the measured rate must fall between 22 and 24.5.
// Only strictTiming turns the mismatch into ok=false.
TEST_F(ReceiveCommand, TwentyFourFpsAgainstTwentyFiveFailsOnlyUnderStrictTiming) {
    for (const RateCase c : {RateCase{"strict", true, "false"}, RateCase{"lenient", false, "true"}}) {
        std::vector<std::string> frames;
        for (std::uint64_t id = 1; id <= 31; ++id) {
            frames.push_back(frameBytes(headerFor(id), payload_));
        }
        const test::LoopbackTcpServer sender = pacedTcpSender(frames, std::chrono::microseconds(41'667));
        const auto result = receive("\"inputUrl\":\"tcp://127.0.0.1:" + std::to_string(sender.port()) +
                                    "\",\"expectedFrames\":31,\"timingWarmupFrames\":1,\"strictTiming\":" +
                                    (c.strictTiming ? "true" : "false"));
        EXPECT_EQ(summaryField(result.out, "ok"), c.ok) << c.name << ": " << result.out << result.err;
        EXPECT_EQ(summaryField(result.out, "timedReceiveFrames"), "30") << c.name;
        const double fps = std::stod(summaryField(result.out, "receiveFps"));
        EXPECT_GT(fps, 22.0) << c.name;
        EXPECT_LT(fps, 24.5) << c.name;
    }
}

}  // namespace
}  // namespace vexlor::xs
