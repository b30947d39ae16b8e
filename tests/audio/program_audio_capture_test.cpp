/*
 * Tests ProgramAudioCapture's rules with no real audio, using a SimSoundServer whose capture and
 * keeper streams play back shared scripts, and a ManualClock. The fixture scripts packets relative
 * to the clock and starts a capture wired to the server and clock. Its consumer records each
 * packet together with the clock reading at delivery, under a mutex. The tests then check delivery
 * order and timing, the sentence each packet fault ends with, stop behaviour, which endpoints are
 * refused before a stream opens, and the constructor's argument rules.
 */
#include "audio/program_audio_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "audio/capture_failure.h"
#include "platform/sim/manual_clock.h"
#include "platform/sim/scripted_capture_stream.h"
#include "platform/sim/sim_sound_server.h"
#include "support/wait.h"

// The capture's rules on a scripted endpoint and a clock moved by hand.
namespace vexlor::xs {
namespace {

using std::chrono::seconds;

// Ten milliseconds in 100-ns units, the spacing of scripted packets.
constexpr std::uint64_t k10Ms = 100'000;  // in 100-ns units
constexpr const char* kDiscontinuous = "Program audio source clock or sample position is discontinuous.";

// Builds an active endpoint state. By the cases below, the format fields are rate, channels, a
// front-left/right map, float samples, and integer bits.
SoundEndpointState endpoint(bool capture, SoundEndpointFormat format = {48'000, 2, true, true, 0}) {
    return {capture, true, format};
}

class ScriptedCapture : public ::testing::Test {
protected:
    // "sink" is a render endpoint, reachable only through loopback, and "mic" is a capture
    // endpoint.
    ScriptedCapture() {
        server.states = {{"sink", endpoint(false)}, {"mic", endpoint(true)}};
        // The lambda reads `script` when a stream opens, so assigning a fresh script before
        // starting a capture affects that capture.
        server.captureStreams = [this](const std::string&, bool) {
            return std::make_unique<ScriptedCaptureStream>(script);
        };
        server.keeperStreams = [this](const std::string&) { return std::make_unique<ScriptedKeeperStream>(keeper); };
    }

    std::uint64_t now100ns() const { return static_cast<std::uint64_t>(clock.steadyNs()) / 100; }

    // Packets of 480 frames, 10 ms apart, the first at the clock's present.
    void scriptPackets(int count) {
        for (int i = 0; i < count; ++i) {
            ScriptedCapturePacket packet;
            // Positions 0, 480, 960, … and times now, now + 10 ms, …. Each packet has 960 floats,
            // which is 480 stereo frames, all 0.25.
            packet.devicePosition = 480ULL * static_cast<std::uint64_t>(i);
            packet.time100ns = now100ns() + k10Ms * static_cast<std::uint64_t>(i);
            packet.samples.assign(960, 0.25F);
            script->packets.push_back(packet);
        }
    }

    std::unique_ptr<ProgramAudioCapture> start(const std::string& id = "sink", bool loopback = true) {
        return std::make_unique<ProgramAudioCapture>(
            id, loopback, epoch100ns,
            [this](CapturedProgramAudio packet) {
                std::lock_guard lock(mutex);
                // The clock reading taken at delivery is what lets tests check that a packet is
                // never handed on before its time.
                deliveredAt100ns.push_back(now100ns());
                delivered.push_back(std::move(packet));
            },
            clock, server);
    }

    // Waits until the script has been read to its end, then stops and gives the stop's failure.
    std::string drainAndStop(ProgramAudioCapture& capture) {
        // Waits up to 5 s for every scripted packet to be read, so stop does not cut delivery
        // short. A stop failure becomes the return value.
        test::waitUntil([&] { return script->remaining() == 0; }, seconds(5));
        try {
            capture.stop();
        } catch (const std::exception& error) {
            return error.what();
        }
        return "";
    }

    std::size_t deliveredCount() {
        std::lock_guard lock(mutex);
        return delivered.size();
    }

    ManualClock clock;
    SimSoundServer server;
    std::shared_ptr<CaptureScript> script = std::make_shared<CaptureScript>();
    std::shared_ptr<KeeperScript> keeper = std::make_shared<KeeperScript>();
    // One second (10,000,000 × 100 ns) before the clock's present. Declared after `clock` so the
    // clock is already built when this is read. A packet scripted at the present therefore gets
    // sourceTimeNs 1,000,000,000.
    std::uint64_t epoch100ns = now100ns() - 10'000'000;
    std::mutex mutex;
    std::vector<CapturedProgramAudio> delivered;
    std::vector<std::uint64_t> deliveredAt100ns;
};

TEST_F(ScriptedCapture, PacketsReachTheConsumerInOrderAtTheirTimeWithTheKeeperToppedUp) {
    scriptPackets(5);
    auto capture = start();
    EXPECT_EQ(drainAndStop(*capture), "");
    ASSERT_EQ(delivered.size(), 5u);
    for (std::size_t i = 0; i < delivered.size(); ++i) {
        EXPECT_EQ(delivered[i].devicePosition, 480 * i);
        // Packet i's source time is (10,000,000 + 100,000 × i) × 100 ns. For i = 2 that is
        // 1,020,000,000 ns.
        EXPECT_EQ(delivered[i].sourceTimeNs, (10'000'000 + k10Ms * i) * 100);
        EXPECT_GE(deliveredAt100ns[i], epoch100ns + delivered[i].sourceTimeNs / 100) << "never before its time";
        EXPECT_EQ(delivered[i].samples, std::vector<float>(960, 0.25F));
    }
    // Every scripted frame, 5 × 480, was released back to the stream.
    EXPECT_EQ(script->releasedFrames, 2'400u);
    EXPECT_EQ(script->stopCalls, 1);
    EXPECT_EQ(keeper->stopCalls, 1);
    // The keeper was given some silence frames while the capture ran.
    EXPECT_GT(keeper->silenceFrames, 0u);
}

TEST_F(ScriptedCapture, PacketFaultsEndTheCaptureWithTheirSentence) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    const struct {
        const char* label;
        std::function<void(ScriptedCapturePacket& first, ScriptedCapturePacket& second)> fault;
        // Each case changes the two scripted packets, before the capture starts, in one way.
        std::string message;  // "" = both packets delivered
    } cases[] = {
        {"discontinuity flag on the first packet", [](auto& a, auto&) { a.discontinuity = true; }, ""},
        {"discontinuity flag later", [](auto&, auto& b) { b.discontinuity = true; }, kDiscontinuous},
        {"position one frame off", [](auto&, auto& b) { b.devicePosition += 1; }, kDiscontinuous},
        {"repeated time", [](auto& a, auto& b) { b.time100ns = a.time100ns; }, kDiscontinuous},
        {"timestamp error", [](auto& a, auto&) { a.timestampError = true; }, kDiscontinuous},
        {"more frames than the buffer", [](auto& a, auto&) { a.frameCount = 4'801; }, kDiscontinuous},
        {"silent without data", [](auto& a, auto&) { a.silent = true, a.noData = true; }, ""},
        {"sound without data", [](auto& a, auto&) { a.noData = true; }, "Program audio packet has no samples."},
        {"NaN", [&](auto& a, auto&) { a.samples[7] = nan; }, "Program audio source contains a nonfinite sample."},
        {"infinity", [&](auto&, auto& b) { b.samples[0] = -infinity; },
         "Program audio source contains a nonfinite sample."},
        {"subnormal", [](auto& a, auto&) { a.samples[3] = std::numeric_limits<float>::denorm_min(); }, ""},
        {"exactly 100 ms old", [](auto& a, auto& b) { a.time100ns -= 1'000'000, b.time100ns -= 1'000'000; }, ""},
        {"100 ns older", [](auto& a, auto&) { a.time100ns -= 1'000'001; },
         "Program audio source timestamp exceeds 100 ms age; age100ns=1000001."},
        {"ahead by the whole buffer", [](auto& a, auto& b) { a.time100ns += 1'000'000, b.time100ns += 1'000'000; }, ""},
        {"ahead beyond the buffer", [](auto& a, auto&) { a.time100ns += 1'000'001; },
         "Program audio source timestamp exceeds its endpoint buffer horizon; lead100ns=1000001."},
    };
    for (const auto& c : cases) {
        // A fresh script and empty logs for each case. The stream factory picks up the new script.
        script = std::make_shared<CaptureScript>();
        delivered.clear();
        deliveredAt100ns.clear();
        scriptPackets(2);
        // The second packet continues the first however it was changed, unless the fault is its own.
        c.fault(script->packets[0], script->packets[1]);
        auto capture = start();
        // A failing case is waited on until the capture fails. A passing case is drained to the
        // end and then stopped.
        const std::string failure = c.message.empty() ? drainAndStop(*capture) : test::captureFailureOf(*capture);
        EXPECT_EQ(failure, c.message) << c.label;
        if (c.message.empty()) {
            ASSERT_EQ(deliveredCount(), 2u) << c.label;
            EXPECT_GE(deliveredAt100ns[0], epoch100ns + delivered[0].sourceTimeNs / 100) << c.label;
            EXPECT_GE(deliveredAt100ns[1], epoch100ns + delivered[1].sourceTimeNs / 100) << c.label;
        }
        // Destroying the capture is where its streams must be stopped, even after a failure.
        capture.reset();
        EXPECT_EQ(script->stopCalls, 1) << c.label << ": the streams are stopped after a failure too";
    }
}

TEST_F(ScriptedCapture, SilentPacketsWithoutDataDeliverZeros) {
    scriptPackets(1);
    script->packets[0].silent = true;
    script->packets[0].noData = true;
    auto capture = start();
    EXPECT_EQ(drainAndStop(*capture), "");
    ASSERT_EQ(delivered.size(), 1u);
    // A silent packet without data becomes 480 frames of zeros, 960 floats.
    EXPECT_EQ(delivered[0].samples, std::vector<float>(960, 0.0F));
}

TEST_F(ScriptedCapture, AStopDuringAHoldDropsThatPacket) {
    scriptPackets(3);
    // The second packet lies 50 ms ahead; the stop arrives while it is held.
    script->packets[1].time100ns += 4 * k10Ms;
    // Atomic because the capture's thread may release before the test stores the pointer, and the
    // hook waits until it is set.
    std::atomic<ProgramAudioCapture*> running{nullptr};
    script->onRelease = [&] {
        // 960 released frames means the second packet has just been taken from the stream, so the
        // stop is requested while that packet is held.
        if (script->releasedFrames != 960) return;
        test::waitUntil([&] { return running.load() != nullptr; }, seconds(5));
        running.load()->requestStop();
    };
    auto capture = start();
    running = capture.get();
    test::waitUntil([&] { return script->stopCalls > 0; }, seconds(5));
    EXPECT_NO_THROW(capture->stop());
    EXPECT_EQ(deliveredCount(), 1u) << "the held packet never reaches the consumer";
    // The third packet was never read, so the capture did not go on reading after the stop.
    EXPECT_EQ(script->remaining(), 1u);
}

TEST_F(ScriptedCapture, AFailedStopAfterAFailureCarriesTheFirstFailureAsItsCause) {
    scriptPackets(2);
    // One frame off makes the second packet discontinuous. The stop then fails as well, with code
    // 9.
    script->packets[1].devicePosition += 1;
    script->stopFailureCode = 9;
    auto capture = start();
    EXPECT_EQ(test::captureFailureOf(*capture), "Program capture failed and an owned endpoint Stop failed.");
    try {
        capture->stop();
        ADD_FAILURE() << "stop must rethrow the failure";
    } catch (const std::runtime_error& error) {
        try {
            // Throws the nested cause if there is one. With no nested cause it returns and the
            // next line reports that.
            std::rethrow_if_nested(error);
            ADD_FAILURE() << "the first failure must be nested";
        } catch (const std::runtime_error& cause) {
            EXPECT_STREQ(cause.what(), kDiscontinuous);
        }
    }
}

TEST_F(ScriptedCapture, AFailedStopAloneIsTheFailure) {
    scriptPackets(1);
    script->stopFailureCode = 9;
    auto capture = start();
    // With no earlier failure, the stop's own failure is reported with its code.
    EXPECT_EQ(drainAndStop(*capture), "Cannot stop selected program audio capture (HRESULT 9).");
}

TEST_F(ScriptedCapture, KeeperPaddingBeyondItsBufferEndsTheCapture) {
    scriptPackets(1);
    // A padding one frame over the keeper's buffer.
    keeper->paddingFrames = keeper->bufferFrames + 1;
    auto capture = start();
    EXPECT_EQ(test::captureFailureOf(*capture), "Selected loopback clock padding exceeds its bound.");
}

TEST_F(ScriptedCapture, EndpointsAreCheckedBeforeAnyStreamOpens) {
    const std::string format = "Selected program endpoint must provide stereo 48 kHz float32 without conversion.";
    const std::string flow = "Selected program endpoint does not match its declared flow.";
    SoundEndpointState inactive = endpoint(false);
    inactive.active = false;
    const struct {
        const char* label;
        std::string id;
        bool loopback;
        std::optional<SoundEndpointState> state;
        std::string message;
    } cases[] = {
        {"render endpoint without loopback", "sink", false, endpoint(false), flow},
        {"capture endpoint with loopback", "mic", true, endpoint(true), flow},
        {"unknown", "gone", true, std::nullopt, "Selected program audio endpoint is unavailable (HRESULT 5)."},
        {"inactive", "sink", true, inactive, "Selected program audio endpoint is inactive."},
        {"44.1 kHz", "sink", true, endpoint(false, {44'100, 2, true, true, 0}), format},
        {"6 channels", "sink", true, endpoint(false, {48'000, 6, false, true, 0}), format},
        {"not front left and right", "sink", true, endpoint(false, {48'000, 2, false, true, 0}), format},
        {"32-bit integers", "sink", true, endpoint(false, {48'000, 2, true, false, 0}), format},
    };
    for (const auto& c : cases) {
        server.states.clear();
        // Only this case's endpoint exists, and the "unknown" case has none at all.
        if (c.state) server.states[c.id] = *c.state;
        int opened = 0;
        // Counts stream openings so the test can show each refusal happens before any stream
        // opens.
        server.captureStreams = [&](const std::string&, bool) {
            ++opened;
            return std::make_unique<ScriptedCaptureStream>(script);
        };
        auto capture = start(c.id, c.loopback);
        EXPECT_EQ(test::captureFailureOf(*capture), c.message) << c.label;
        EXPECT_EQ(opened, 0) << c.label;
        EXPECT_FALSE(capture->isRunning());
    }
    // When the server cannot be reached, endpoints cannot even be listed, and that failure is
    // reported with code 1.
    server.reachable = false;
    auto unreachable = start();
    EXPECT_EQ(test::captureFailureOf(*unreachable), "Cannot enumerate program audio endpoints (HRESULT 1).");
}

TEST_F(ScriptedCapture, IntegerEndpointsOfAtMost24BitsAreAccepted) {
    for (const std::uint32_t bits : {16u, 24u}) {
        server.states["sink"] = endpoint(false, {48'000, 2, true, false, bits});
        // A fresh, full script for each bit depth, because the previous capture read the earlier
        // one to its end.
        script = std::make_shared<CaptureScript>();
        scriptPackets(1);
        auto capture = start();
        EXPECT_EQ(drainAndStop(*capture), "") << bits;
    }
}

TEST_F(ScriptedCapture, TheConstructorRequiresAnIdentifierOf1To2048UnitsAndAConsumer) {
    const auto make = [&](std::string id, ProgramAudioCapture::Consumer consumer) {
        ProgramAudioCapture capture(std::move(id), true, epoch100ns, std::move(consumer), clock, server);
    };
    const auto ignore = [](CapturedProgramAudio) {};
    const std::string required = "An explicit program endpoint and packet consumer are required.";
    // 2,048 ASCII bytes are 2,048 UTF-16 units, the upper limit.
    EXPECT_NO_THROW(make(std::string(2'048, 'a'), ignore));
    // Four UTF-8 bytes are two UTF-16 units.
    EXPECT_NO_THROW(make(std::string(2'044, 'a') + "\xF0\x9F\x8E\xB5", ignore));
    for (const std::string& id :
         {std::string(), std::string(2'049, 'a'), std::string(2'047, 'a') + "\xF0\x9F\x8E\xB5"}) {
        try {
            make(id, ignore);
            // Reached only when no exception was thrown. The size shows which identifier got
            // through.
            ADD_FAILURE() << id.size();
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), required);
        }
    }
    // A null consumer is refused as well.
    EXPECT_THROW(make("sink", nullptr), std::runtime_error);
}

}  // namespace
}  // namespace vexlor::xs
