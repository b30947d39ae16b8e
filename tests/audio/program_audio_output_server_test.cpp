#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/program_audio_output.h"
#include "monitor_recorder.h"
#include "platform/clock.h"
#include "platform/realtime_priority.h"
#include "session_server_view.h"
#include "support/failure.h"
#include "support/wait.h"
#include "test_null_sink.h"
#include "wire/wire_test_packets.h"

// Program audio output against the suite's private PulseAudio server, watched through the sink's monitor.
namespace vexlor::xs {
namespace {

using namespace std::chrono_literals;
using test::failureOf;

constexpr const char* sinkName = "xs_sink_b";
constexpr std::int64_t ms = 1'000'000;
constexpr const char* missPrefix = "Program output missed its buffered-PCM service deadline. phase=";
// The stream starts at a position of its own, so its first frame is not silence.
constexpr std::uint64_t firstPosition = 48'000;

bool haveServer() { return std::getenv("PULSE_SERVER") != nullptr; }

// The test signal: frame k carries k / 2^20 on the left, exactly, and a value that no neighbour shares on
// the right, so every recorded frame says which frame of the stream it is.
float leftOf(std::uint64_t position) { return std::ldexp(static_cast<float>(position), -20); }
float rightOf(std::uint64_t position) {
    const std::uint32_t mixed = static_cast<std::uint32_t>(position * 2'654'435'761u) >> 8;
    return static_cast<float>(mixed) / 16'777'216.0f - 0.5f;
}

AvPacket signalPacket(std::uint64_t position) {
    AvPacket packet = test::audioPacket(position / 480, position, 480);
    for (std::uint32_t frame = 0; frame < 480; ++frame) {
        const float left = leftOf(position + frame);
        const float right = rightOf(position + frame);
        std::memcpy(packet.payload.data() + std::size_t{frame} * 8, &left, 4);
        std::memcpy(packet.payload.data() + std::size_t{frame} * 8 + 4, &right, 4);
    }
    return packet;
}

bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool isMissOfAPhase(const std::string& failure) {
    for (const char* phase : {"before-observation", "after-observation", "before-submission", "before-buffer",
                              "before-release", "after-submission", "before-wait"}) {
        if (failure.rfind(std::string(missPrefix) + phase + ";", 0) == 0) {
            return failure.find("; late100ns=") != std::string::npos;
        }
    }
    return false;
}

std::string messageOf(const std::exception_ptr& error) {
    return error ? failureOf([&] { std::rethrow_exception(error); }) : "no failure";
}

// The session's server, with a window onto the playback stream it opens: what was written before the
// start, when the start was asked for, every clock reading; and a hook while a buffer is held.
class WatchedServer final : public test::SessionServerView {
public:
    struct Log {
        std::uint64_t releasedFrames = 0;
        std::uint64_t releasedAtStart = 0;
        std::uint64_t discards = 0;
        std::optional<std::int64_t> startSteadyNs;
        std::vector<SoundPlaybackClock> readings;
    };
    std::function<void(std::uint32_t buffer)> onBufferHeld;  // set before the output opens

    Log log() const {
        std::lock_guard guard(mutex_);
        return log_;
    }

    std::unique_ptr<SoundPlaybackStream> openPlaybackStream(const std::string& name,
                                                            const Clock& clock) const override {
        return std::make_unique<Watched>(sessionSoundServer().openPlaybackStream(name, clock), *this);
    }

private:
    class Watched final : public test::PassThroughPlaybackStream {
    public:
        Watched(std::unique_ptr<SoundPlaybackStream> inner, const WatchedServer& server)
            : PassThroughPlaybackStream(std::move(inner)), server_(server) {}
        SoundPlaybackClock clockPosition() override {
            const SoundPlaybackClock reading = PassThroughPlaybackStream::clockPosition();
            std::lock_guard guard(server_.mutex_);
            server_.log_.readings.push_back(reading);
            return reading;
        }
        float* getBuffer(std::uint32_t frameCount) override {
            float* const buffer = PassThroughPlaybackStream::getBuffer(frameCount);
            if (server_.onBufferHeld) {
                server_.onBufferHeld(++buffers_);
            }
            return buffer;
        }
        void releaseBuffer(std::uint32_t frameCount) override {
            PassThroughPlaybackStream::releaseBuffer(frameCount);
            std::lock_guard guard(server_.mutex_);
            server_.log_.releasedFrames += frameCount;
            server_.log_.discards += frameCount == 0 ? 1 : 0;
        }
        void start() override {
            {
                std::lock_guard guard(server_.mutex_);
                server_.log_.releasedAtStart = server_.log_.releasedFrames;
                server_.log_.startSteadyNs = steadyNowNs();
            }
            PassThroughPlaybackStream::start();
        }

    private:
        const WatchedServer& server_;
        std::uint32_t buffers_ = 0;
    };

    mutable std::mutex mutex_;
    mutable Log log_;
};

// Admits 10 ms packets of the signal, packet `index` at anchorNs + index × 10 ms, as a live source
// delivers them, from a thread that is not kept waiting by other work; ends early when the output refuses
// one.
void feed(ProgramAudioOutput& output, std::uint64_t fromIndex, std::uint64_t toIndex, std::int64_t anchorNs,
          std::string* refusal = nullptr) {
    std::thread feeder([&] {
        raiseCurrentThreadToAudioPriority();
        for (std::uint64_t index = fromIndex; index < toIndex; ++index) {
            sleepUntilSteadyNs(anchorNs + static_cast<std::int64_t>(index - fromIndex) * 10 * ms);
            const std::string failure = failureOf([&] { output.admit(signalPacket(firstPosition + index * 480)); });
            if (failure != "no failure") {
                if (refusal != nullptr) {
                    *refusal = failure;
                }
                return;
            }
        }
    });
    feeder.join();
}

// Lets the output run out after feeding ends: the failure it ends with.
std::string failureOnceDrained(ProgramAudioOutput& output) {
    test::waitUntil([&] { return static_cast<bool>(output.failures().failure); }, 5s);
    output.requestStop();
    output.join();
    return messageOf(output.failures().failure);
}

struct Figures {
    double medianMs = 0;
    double p99Ms = 0;
    double maxMs = 0;
};

Figures figuresOf(std::vector<double> magnitudesMs) {
    std::sort(magnitudesMs.begin(), magnitudesMs.end());
    const auto at = [&](double fraction) {
        return magnitudesMs[static_cast<std::size_t>(fraction * static_cast<double>(magnitudesMs.size() - 1))];
    };
    return {at(0.5), at(0.99), magnitudesMs.back()};
}

// The stream frame a recorded frame is, when it is one.
std::optional<std::uint64_t> streamFrameOf(float left, float right) {
    const float scaled = std::ldexp(left, 20);
    if (!(scaled >= static_cast<float>(firstPosition)) || scaled != std::floor(scaled)) {
        return std::nullopt;
    }
    const auto position = static_cast<std::uint64_t>(scaled);
    return sameBits(right, rightOf(position)) ? std::optional(position) : std::nullopt;
}

// On a sink that never rewinds, its monitor records exactly what it played. (A sink that rewinds what it
// had already mixed, as every sink does when a stream starts, leaves its monitor short of the frames it
// played into the rewound span.)
TEST(ProgramAudioOutputServer, PlaysTheStreamBitExactOnAClockAnIndependentObserverAgreesWith) {
    if (!haveServer()) GTEST_SKIP() << "PULSE_SERVER is not set";
    constexpr std::uint64_t packets = 1'000;  // 10 s
    constexpr std::uint64_t frames = packets * 480;
    const char* const exactSink = "xs_output_exact";
    const test::TestNullSink sink("sink_name=xs_output_exact norewinds=1 rate=48000 format=float32le channels=2");
    ASSERT_TRUE(sink.ok());
    test::MonitorRecorder recorder(exactSink);
    ASSERT_TRUE(recorder.ok());
    ASSERT_TRUE(recorder.waitUntilFlowing(5s));

    ProgramAudioOutput output(exactSink, steadyNowNs() + 5'000 * ms);
    ASSERT_TRUE(test::waitUntil([&] { return output.isRunning(); }, 5s)) << messageOf(output.failures().failure);

    // What the output's clock says, as a receiver reads it.
    struct Observation {
        std::uint64_t position = 0;
        std::int64_t steadyNs = 0;
    };
    std::vector<Observation> observations;
    std::atomic<bool> watching{true};
    bool wentBack = false;
    std::thread watcher([&] {
        while (watching) {
            try {
                const ProgramAudioOutputState state = output.state();
                const auto observedNs = static_cast<std::int64_t>(state.observationTime100ns) * 100;
                if (state.deviceClockAdvanced && state.positionExact &&
                    (observations.empty() || observedNs != observations.back().steadyNs)) {
                    wentBack =
                        wentBack || (!observations.empty() && state.devicePosition < observations.back().position);
                    observations.push_back({state.devicePosition, observedNs});
                }
            } catch (const std::exception&) {
                return;
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    std::string refusal;
    feed(output, 0, packets, steadyNowNs(), &refusal);
    EXPECT_EQ(refusal, "");
    const std::string failure = failureOnceDrained(output);
    watching = false;
    watcher.join();
    std::this_thread::sleep_for(200ms);  // the recorder's last fragments

    // When feeding stops the device drains and the output fails at its deadline, saying where and how late.
    EXPECT_TRUE(isMissOfAPhase(failure)) << failure;

    // Exactly the stream, once, and nothing else: silence before and after it.
    const std::vector<float> recorded = recorder.frames();
    const std::size_t recordedFrames = recorded.size() / 2;
    std::size_t begin = 0;
    while (begin < recordedFrames && recorded[begin * 2] == 0.0f && recorded[begin * 2 + 1] == 0.0f) ++begin;
    ASSERT_LE(begin + frames, recordedFrames) << "the stream was not recorded whole";
    std::size_t differing = 0;
    std::optional<std::uint64_t> firstDiffering;
    for (std::uint64_t frame = 0; frame < frames; ++frame) {
        const std::uint64_t position = firstPosition + frame;
        if (!sameBits(recorded[(begin + frame) * 2], leftOf(position)) ||
            !sameBits(recorded[(begin + frame) * 2 + 1], rightOf(position))) {
            firstDiffering = firstDiffering.value_or(frame);
            ++differing;
        }
    }
    EXPECT_EQ(differing, 0u) << "of " << frames << " frames, the first at " << firstDiffering.value_or(0);
    std::size_t strays = 0;
    for (std::size_t frame = begin + frames; frame < recordedFrames; ++frame) {
        strays += recorded[frame * 2] != 0.0f || recorded[frame * 2 + 1] != 0.0f ? 1 : 0;
    }
    EXPECT_EQ(strays, 0u);

    // Each time the observer saw a frame of the stream leave the sink, against the time the output's clock
    // gives that frame from its observation nearest to it. Recorded frames name themselves, so this holds
    // whatever the monitor recorded.
    EXPECT_FALSE(wentBack) << "the device position ran backwards";
    ASSERT_GT(observations.size(), 100u);
    std::vector<double> errorsMs;
    for (const test::MonitorRecorder::Departure& departure : recorder.departures()) {
        if (departure.recordedFrame >= recordedFrames) {
            continue;
        }
        const std::optional<std::uint64_t> position =
            streamFrameOf(recorded[departure.recordedFrame * 2], recorded[departure.recordedFrame * 2 + 1]);
        if (!position) {
            continue;
        }
        const auto nearest =
            std::min_element(observations.begin(), observations.end(), [&](const auto& a, const auto& b) {
                return std::llabs(a.steadyNs - departure.steadyNs) < std::llabs(b.steadyNs - departure.steadyNs);
            });
        const double submittedIndex = static_cast<double>(*position - firstPosition);
        const double claimedNs = static_cast<double>(nearest->steadyNs) +
                                 (submittedIndex - static_cast<double>(nearest->position)) * 1e9 / 48'000.0;
        errorsMs.push_back(std::fabs(claimedNs - static_cast<double>(departure.steadyNs)) / 1e6);
    }
    ASSERT_GT(errorsMs.size(), 500u);
    const Figures figures = figuresOf(errorsMs);
    std::printf(
        "[ measured ] device clock against the monitor: %zu departures, |error| median %.3f ms, p99 %.3f ms, "
        "max %.3f ms; %zu observations\n",
        errorsMs.size(), figures.medianMs, figures.p99Ms, figures.maxMs, observations.size());
    // The sink's own position stops now and then when its thread wakes late (a loaded virtual machine wakes
    // a sleeping thread up to tens of milliseconds late), and both observers see that stall at different
    // moments; the bound holds for all but such moments.
    EXPECT_LE(figures.p99Ms, 2.0);
}

TEST(ProgramAudioOutputServer, StartsFromExactlyOneBufferAndItsClockMovesWithin100Ms) {
    if (!haveServer()) GTEST_SKIP() << "PULSE_SERVER is not set";
    test::MonitorRecorder recorder(sinkName);
    ASSERT_TRUE(recorder.ok());
    ASSERT_TRUE(recorder.waitUntilFlowing(5s));

    WatchedServer server;
    ProgramAudioOutput output(sinkName, steadyNowNs() + 5'000 * ms, server);
    ASSERT_TRUE(test::waitUntil([&] { return output.isRunning(); }, 5s)) << messageOf(output.failures().failure);
    const std::uint32_t bufferFrames = output.state().bufferFrames;
    ASSERT_EQ(bufferFrames % 480, 0u);
    const std::uint64_t startPackets = bufferFrames / 480;

    // One packet short of a full buffer, the device waits.
    feed(output, 0, startPackets - 1, steadyNowNs());
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(output.state().deviceStarted);
    EXPECT_FALSE(server.log().startSteadyNs.has_value());

    std::string refusal;
    feed(output, startPackets - 1, startPackets + 100, steadyNowNs(), &refusal);
    EXPECT_EQ(refusal, "");
    const std::string failure = failureOnceDrained(output);
    EXPECT_TRUE(isMissOfAPhase(failure)) << failure;

    const WatchedServer::Log log = server.log();
    ASSERT_TRUE(log.startSteadyNs.has_value());
    EXPECT_EQ(log.releasedAtStart, bufferFrames);
    std::optional<std::int64_t> advancedAfterNs;
    for (const SoundPlaybackClock& reading : log.readings) {
        if (reading.exact && reading.positionFrames != 0) {
            advancedAfterNs = static_cast<std::int64_t>(reading.observedSourceCount) - *log.startSteadyNs;
            break;
        }
    }
    ASSERT_TRUE(advancedAfterNs.has_value());
    std::printf("[ measured ] device clock first moved %.3f ms after the start was asked for (buffer %u frames)\n",
                static_cast<double>(*advancedAfterNs) / 1e6, bufferFrames);
    EXPECT_LE(*advancedAfterNs, 100 * ms);
}

TEST(ProgramAudioOutputServer, StopDuringASubmissionDiscardsItsBuffer) {
    if (!haveServer()) GTEST_SKIP() << "PULSE_SERVER is not set";
    test::MonitorRecorder recorder(sinkName);
    ASSERT_TRUE(recorder.ok());
    ASSERT_TRUE(recorder.waitUntilFlowing(5s));

    WatchedServer server;
    std::mutex handshake;
    std::condition_variable changed;
    bool held = false;
    bool stopped = false;
    // The twentieth buffer is held until the test's thread has asked the output to stop.
    server.onBufferHeld = [&](std::uint32_t buffer) {
        if (buffer != 20) return;
        std::unique_lock lock(handshake);
        held = true;
        changed.notify_all();
        changed.wait_for(lock, 5s, [&] { return stopped; });
    };
    ProgramAudioOutput output(sinkName, steadyNowNs() + 5'000 * ms, server);
    std::thread feeder([&] { feed(output, 0, 500, steadyNowNs()); });
    bool wasHeld = false;
    {
        std::unique_lock lock(handshake);
        wasHeld = changed.wait_for(lock, 10s, [&] { return held; });
    }
    output.requestStop();
    {
        std::lock_guard lock(handshake);
        stopped = true;
        changed.notify_all();
    }
    feeder.join();
    output.join();
    ASSERT_TRUE(wasHeld) << messageOf(output.failures().failure);

    EXPECT_EQ(messageOf(output.failures().failure), "no failure");
    EXPECT_EQ(messageOf(output.failures().cleanupFailure), "no failure");
    const ProgramAudioOutputState state = output.state();
    const WatchedServer::Log log = server.log();
    EXPECT_TRUE(state.stoppedCleanly);
    EXPECT_EQ(log.discards, 1u);
    EXPECT_EQ(state.submittedFrames, log.releasedFrames);
    EXPECT_EQ(state.lastChunkEndPosition, firstPosition + state.submittedFrames);
}

TEST(ProgramAudioOutputServer, RefusesWhatIsNotAStereo48KHzFloatSink) {
    if (!haveServer()) GTEST_SKIP() << "PULSE_SERVER is not set";
    const test::TestNullSink sink("sink_name=xs_output_44k rate=44100 format=float32le channels=2");
    ASSERT_TRUE(sink.ok());

    const struct {
        const char* endpoint;
        const char* message;
    } cases[] = {
        {"xs_source_a", "Selected program output endpoint is not a render endpoint."},
        {"xs_no_such_sink", "Selected program render endpoint is unavailable (HRESULT 5)."},
        {"xs_sink_b.monitor", "Selected program render endpoint is unavailable (HRESULT 5)."},
        {"xs_output_44k", "Selected program output requires stereo 48 kHz float32 without conversion."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        ProgramAudioOutput output(c.endpoint, steadyNowNs() + 5'000 * ms);
        EXPECT_TRUE(test::waitUntil([&] { return static_cast<bool>(output.failures().failure); }, 5s));
        output.requestStop();
        output.join();
        EXPECT_EQ(messageOf(output.failures().failure), c.message);
        EXPECT_FALSE(output.isRunning());
    }
}

}  // namespace
}  // namespace vexlor::xs
