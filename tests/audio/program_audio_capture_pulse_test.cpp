/*
 * Drives ProgramAudioCapture against a live PulseAudio server named by PULSE_SERVER, and each test
 * skips when that variable is unset. A Collector takes packets from the capture's consumer under a
 * mutex. expectContiguous checks position and time continuity, capturedTimeOf finds when a
 * numbered frame played, and PrivateDevice loads a null sink through pactl for a single test. A
 * typical test starts a capture, waits in waitRunning until it runs, plays numbered frames with
 * test::PulsePlayer, stops the capture, and only then inspects the collected packets.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture_failure.h"
#include "audio/program_audio_capture.h"
#include "support/pulse_player.h"
#include "support/wait.h"

// Program audio capture against the suite's private PulseAudio server: real streams, real sinks.
namespace vexlor::xs {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Frames per second. Durations in frames are written as multiples of it, so kRate / 2 is 24,000
// frames, or half a second.
constexpr std::uint64_t kRate = 48'000;

bool haveServer() { return std::getenv("PULSE_SERVER") != nullptr; }

// The present on the source clock in 100-ns units. Tests pass it as the capture's epoch, and the
// first test adds epoch100ns × 100 to sourceTimeNs to get a time comparable with the player's.
std::uint64_t sourceNow100ns() { return sourceClock100ns(systemClock(), "no clock", "clock bound"); }

// Every packet a capture handed on, in order.
class Collector {
public:
    // The lambda keeps `this`, so each test declares its Collector before the capture, which makes
    // the capture the first to be destroyed.
    ProgramAudioCapture::Consumer consumer() {
        return [this](CapturedProgramAudio packet) {
            std::lock_guard lock(mutex_);
            packets_.push_back(std::move(packet));
        };
    }
    std::vector<CapturedProgramAudio> packets() const {
        std::lock_guard lock(mutex_);
        return packets_;
    }
    std::uint64_t frames() const {
        std::lock_guard lock(mutex_);
        std::uint64_t total = 0;
        for (const CapturedProgramAudio& packet : packets_) total += packet.frameCount;
        return total;
    }

private:
    mutable std::mutex mutex_;
    std::vector<CapturedProgramAudio> packets_;
};

// Positions continue exactly and times strictly increase over the whole run.
void expectContiguous(const std::vector<CapturedProgramAudio>& packets) {
    // Starts at 1 so each packet is compared with the one before it. For example, a packet at
    // position 960 with 480 frames must be followed by one at 1,440. It also bounds every packet
    // after the first at 480 frames, which is 10 ms at 48 kHz.
    for (std::size_t i = 1; i < packets.size(); ++i) {
        ASSERT_EQ(packets[i].devicePosition, packets[i - 1].devicePosition + packets[i - 1].frameCount) << i;
        ASSERT_GT(packets[i].sourceTimeNs, packets[i - 1].sourceTimeNs) << i;
        ASSERT_LE(packets[i].frameCount, 480u);
    }
}

// The source-clock time (ns from the epoch) at which a capture says numbered frame n played; 0 if absent.
std::int64_t capturedTimeOf(const std::vector<CapturedProgramAudio>& packets, std::uint64_t n) {
    // A linear scan for the first frame whose left sample equals n, the value the player writes
    // there. Frame i of a packet adds i × 10^9 / 48,000 ns to the packet's time, so i = 240 adds
    // 5,000,000 ns.
    for (const CapturedProgramAudio& packet : packets) {
        for (std::uint32_t i = 0; i < packet.frameCount; ++i) {
            if (packet.samples[i * 2] == static_cast<float>(n)) {
                return static_cast<std::int64_t>(packet.sourceTimeNs) +
                       static_cast<std::int64_t>(i) * 1'000'000'000 / 48'000;
            }
        }
    }
    // Zero is treated by callers as "not captured", and those frames are left out of the
    // comparison.
    return 0;
}

// A null sink or source of the test's own, loaded for one test and unloaded after it.
class PrivateDevice {
public:
    // Runs pactl and reads the first line of its output as the module index. When there is no
    // output or the line is not a number, atoi leaves the index at 0, which loaded() reports as
    // false.
    explicit PrivateDevice(const std::string& arguments) {
        FILE* output = ::popen(("pactl load-module " + arguments).c_str(), "r");
        char line[64]{};
        if (output != nullptr && std::fgets(line, sizeof line, output) != nullptr) module_ = std::atoi(line);
        if (output != nullptr) ::pclose(output);
    }
    ~PrivateDevice() {
        // Only a loaded module is unloaded, and pactl's output is discarded so it does not mix
        // into the test log.
        if (module_ > 0) std::system(("pactl unload-module " + std::to_string(module_) + " >/dev/null 2>&1").c_str());
    }
    bool loaded() const { return module_ > 0; }

private:
    int module_ = 0;
};

struct Started {
    std::int64_t settleMs;
};

// Expects the capture to run within 5 s. throwIfFailed then rethrows a start failure so the test
// stops with the capture's own sentence. The time taken is returned for the printouts.
Started waitRunning(const ProgramAudioCapture& capture) {
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(test::waitUntil([&] { return capture.isRunning(); }, seconds(5)));
    capture.throwIfFailed();
    return {std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - begin).count()};
}

TEST(ProgramAudioCapturePulse, LoopbackIsABitExactContiguousCopyOfWhatPlayedAndTimedByThePlayersClock) {
    if (!haveServer()) GTEST_SKIP() << "no private PulseAudio server (./run.sh test starts one)";
    Collector collector;
    const std::uint64_t epoch100ns = sourceNow100ns();
    // The capture starts before the player so it is already running when the first numbered frame
    // plays.
    ProgramAudioCapture capture("xs_sink_a", true, epoch100ns, collector.consumer());
    const Started started = waitRunning(capture);

    // 10.5 s of numbered frames: 10 × 48,000 + 24,000 = 504,000.
    constexpr std::uint64_t kPlayed = 10 * kRate + kRate / 2;
    test::PulsePlayer player("xs_sink_a", kPlayed, kRate / 2);
    ASSERT_TRUE(test::waitUntil([&] { return player.allWritten(); }, seconds(30)));
    // Gives the last written frames time to play and reach the capture before it stops.
    std::this_thread::sleep_for(milliseconds(500));
    capture.stop();
    // Tolerates one underflow, for example the player's first buffer.
    ASSERT_LE(player.underflows(), 1) << "the witness itself ran dry, so the sink played silence in its run";

    const std::vector<CapturedProgramAudio> packets = collector.packets();
    expectContiguous(packets);
    // The numbered frames arrive as one unbroken run, silence (the keeper) around them. A stream that
    // joins a running sink makes it rewind and render its start again; the monitor has already handed on
    // that stretch (at most the sink's rewind, 10 ms here), so the run may begin a little after frame 1.
    std::uint64_t expected = 0;
    std::uint64_t firstSeen = 0;
    std::vector<std::int64_t> errorsNs;
    for (const CapturedProgramAudio& packet : packets) {
        for (std::uint32_t i = 0; i < packet.frameCount; ++i) {
            const float left = packet.samples[i * 2];
            const float right = packet.samples[i * 2 + 1];
            // Silence is skipped only before the run and after frame kPlayed. Inside the run, a
            // silent frame reaches the checks below and fails them, because 0 is not the expected
            // number.
            if (left == 0.0F && right == 0.0F && (expected == 0 || expected > kPlayed)) continue;
            // The first nonzero frame fixes where the run begins. The bound of 961 allows up to
            // 960 frames to be missing before it.
            if (expected == 0) {
                expected = static_cast<std::uint64_t>(left);
                firstSeen = expected;
                ASSERT_GE(expected, 1u);
                ASSERT_LE(expected, 961u) << "no more than the sink's rewind is missing at the start";
            }
            ASSERT_EQ(left, static_cast<float>(expected)) << "frame " << expected;
            ASSERT_EQ(right, -static_cast<float>(expected)) << "frame " << expected;
            // Timed every 50 ms, up to half a second before the end, where the witness stops playing.
            if (expected % 2'400 == 0 && expected + kRate / 2 <= kPlayed) {
                // The capture's time for this frame in ns on the same scale as the player's: the
                // epoch in ns, plus the packet's source time, plus the frame's offset within the
                // packet.
                const std::int64_t capturedNs = static_cast<std::int64_t>(epoch100ns * 100 + packet.sourceTimeNs) +
                                                static_cast<std::int64_t>(i) * 1'000'000'000 / 48'000;
                errorsNs.push_back(capturedNs - player.playedAtNs(expected));
            }
            ++expected;
        }
    }
    // After the final frame is accepted, expected is 504,001. A smaller value means the run ended
    // early.
    EXPECT_EQ(expected, kPlayed + 1) << "every frame from " << firstSeen << " on was captured once";
    ASSERT_FALSE(errorsNs.empty());
    std::vector<std::int64_t> magnitudes;
    for (const std::int64_t error : errorsNs) magnitudes.push_back(std::abs(error));
    std::sort(magnitudes.begin(), magnitudes.end());
    // Picks the element at floor(q × (n − 1)) of the sorted magnitudes. With 200 values, the
    // median is index 99 and p99 is index 197.
    const auto at = [&](double q) { return magnitudes[static_cast<std::size_t>(q * (magnitudes.size() - 1))]; };
    std::printf(
        "capture time vs player: median %.3f ms, p99 %.3f ms, max %.3f ms over %zu frames; first frame %llu; "
        "settled in %lld ms\n",
        at(0.5) / 1e6, at(0.99) / 1e6, magnitudes.back() / 1e6, magnitudes.size(),
        static_cast<unsigned long long>(firstSeen), static_cast<long long>(started.settleMs));
    // Fails when even one sampled frame is more than 2 ms away from the player's time.
    EXPECT_LE(magnitudes.back(), 2'000'000) << "within 2 ms of when the witness says the sink played the frame";
}

TEST(ProgramAudioCapturePulse, TwoCapturesOfOneSinkTimeEveryFrameAlike) {
    if (!haveServer()) GTEST_SKIP() << "no private PulseAudio server (./run.sh test starts one)";
    // A sink of its own: numbered frames from two tests on one sink would add up.
    const PrivateDevice sink(
        "module-null-sink sink_name=xs_capture_twice rate=48000 format=float32le channels=2 "
        "channel_map=front-left,front-right");
    // Without the private sink, the later comparisons would have nothing to check.
    ASSERT_TRUE(sink.loaded());
    Collector first;
    Collector second;
    const std::uint64_t epoch100ns = sourceNow100ns();
    // Both captures share one epoch, so their source times for the same frame can be subtracted
    // directly.
    ProgramAudioCapture early("xs_capture_twice", true, epoch100ns, first.consumer());
    waitRunning(early);
    test::PulsePlayer player("xs_capture_twice", 4 * kRate, kRate / 2);
    std::this_thread::sleep_for(milliseconds(300));
    // Joins 300 ms into playback on a connection of its own, so its clock is anchored at a
    // different moment from the early capture's.
    ProgramAudioCapture late("xs_capture_twice", true, epoch100ns, second.consumer());
    ASSERT_TRUE(test::waitUntil([&] { return player.allWritten(); }, seconds(30)));
    std::this_thread::sleep_for(milliseconds(500));
    early.stop();
    late.stop();
    // Anchored at different moments on connections of their own, the two clocks still agree.
    const std::vector<CapturedProgramAudio> a = first.packets();
    const std::vector<CapturedProgramAudio> b = second.packets();
    int compared = 0;
    // Checks n = 48,000, 60,000, …, 156,000, one frame every quarter second from 1 s up to but not
    // including 3.5 s, which is 10 frames. At least 8 must appear in both captures.
    for (std::uint64_t n = kRate; n < 4 * kRate - kRate / 2; n += kRate / 4) {
        const std::int64_t timeA = capturedTimeOf(a, n);
        const std::int64_t timeB = capturedTimeOf(b, n);
        if (timeA == 0 || timeB == 0) continue;
        ++compared;
        // The two captures must put each compared frame within 1 ms of each other.
        EXPECT_NEAR(static_cast<double>(timeA - timeB), 0.0, 1'000'000.0) << "frame " << n;
    }
    EXPECT_GE(compared, 8);
}

TEST(ProgramAudioCapturePulse, LoopbackOfAnIdleSinkDeliversTheKeepersSilence) {
    if (!haveServer()) GTEST_SKIP() << "no private PulseAudio server (./run.sh test starts one)";
    const PrivateDevice sink(
        "module-null-sink sink_name=xs_capture_idle rate=48000 format=float32le channels=2 "
        "channel_map=front-left,front-right");
    ASSERT_TRUE(sink.loaded());
    Collector collector;
    // Nothing plays on this private sink, so any samples the capture delivers must come from the
    // keeper.
    ProgramAudioCapture capture("xs_capture_idle", true, sourceNow100ns(), collector.consumer());
    const Started started = waitRunning(capture);
    std::this_thread::sleep_for(seconds(5));
    capture.stop();
    const std::vector<CapturedProgramAudio> packets = collector.packets();
    expectContiguous(packets);
    // 95% of 5 s is 5 × 48,000 × 95 / 100 = 228,000 frames. This allows for settling time and the
    // final partial packet.
    EXPECT_GE(collector.frames(), 5 * kRate * 95 / 100) << "settled in " << started.settleMs << " ms";
    for (const CapturedProgramAudio& packet : packets) {
        // Every delivered sample must be exactly zero.
        ASSERT_TRUE(std::all_of(packet.samples.begin(), packet.samples.end(), [](float s) { return s == 0.0F; }));
    }
    std::printf("idle sink: settled in %lld ms\n", static_cast<long long>(started.settleMs));
}

TEST(ProgramAudioCapturePulse, EndpointsInTheirOwnFormatAreCaptured) {
    if (!haveServer()) GTEST_SKIP() << "no private PulseAudio server (./run.sh test starts one)";
    const PrivateDevice integerSink(
        "module-null-sink sink_name=xs_capture_s16 rate=48000 format=s16le channels=2 "
        "channel_map=front-left,front-right");
    ASSERT_TRUE(integerSink.loaded());
    const struct {
        const char* endpoint;
        bool loopback;
    } cases[] = {{"xs_source_a", false}, {"xs_capture_s16", true}};
    for (const auto& c : cases) {
        Collector collector;
        ProgramAudioCapture capture(c.endpoint, c.loopback, sourceNow100ns(), collector.consumer());
        waitRunning(capture);
        std::this_thread::sleep_for(seconds(1));
        capture.stop();
        expectContiguous(collector.packets());
        // At least 80% of the second, 38,400 frames, must arrive from each endpoint.
        EXPECT_GE(collector.frames(), kRate * 8 / 10) << c.endpoint;
    }
}

TEST(ProgramAudioCapturePulse, EndpointsThatCannotBeCapturedAsAskedAreRefused) {
    if (!haveServer()) GTEST_SKIP() << "no private PulseAudio server (./run.sh test starts one)";
    const PrivateDevice slowSink("module-null-sink sink_name=xs_capture_44k rate=44100 format=float32le channels=2");
    const PrivateDevice wideSink("module-null-sink sink_name=xs_capture_6ch rate=48000 format=float32le channels=6");
    ASSERT_TRUE(slowSink.loaded() && wideSink.loaded());
    const std::string format = "Selected program endpoint must provide stereo 48 kHz float32 without conversion.";
    const std::string flow = "Selected program endpoint does not match its declared flow.";
    const struct {
        const char* endpoint;
        bool loopback;
        std::string message;
    } cases[] = {
        {"xs_sink_a", false, flow},
        {"xs_source_a", true, flow},
        {"xs_sink_a.monitor", false, "Selected program audio endpoint is unavailable (HRESULT 5)."},
        {"xs_no_such_endpoint", true, "Selected program audio endpoint is unavailable (HRESULT 5)."},
        {"xs_capture_44k", true, format},
        {"xs_capture_6ch", true, format},
    };
    for (const auto& c : cases) {
        // The consumer ignores packets because each case is expected to fail before delivering
        // any.
        ProgramAudioCapture capture(c.endpoint, c.loopback, sourceNow100ns(), [](CapturedProgramAudio) {});
        // captureFailureOf waits up to 5 s and returns an empty string if no failure came, so a
        // case that wrongly starts fails here.
        EXPECT_EQ(test::captureFailureOf(capture), c.message) << c.endpoint;
        EXPECT_FALSE(capture.isRunning());
    }
}

}  // namespace
}  // namespace vexlor::xs
