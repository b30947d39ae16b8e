/*
 * Drives ProgramAudioOutput against a simulated sound server, a scripted playback sink and a
 * manual clock, and checks its construction bounds, endpoint checks, stream admission, startup,
 * device-clock service deadlines and cleanup. Each case builds a SimOutput and usually holds the
 * sink shut, so that packets admitted on the test thread are all queued before the output thread
 * takes its first step. It then opens the sink and waits for the output to fail, or stops it.
 * Packets carry their frame numbers in their samples, so what the sink played can be compared with
 * an exact span of the stream. Sink hooks on readings, held buffers and releases let a case feed
 * PCM or move the clock at a chosen point.
 */
#include "audio/program_audio_output.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sim/manual_clock.h"
#include "platform/sim/scripted_playback_stream.h"
#include "platform/sim/sim_sound_server.h"
#include "support/failure.h"
#include "support/wait.h"
#include "wire/wire_test_packets.h"

namespace vexlor::xs {
namespace {

using test::failureOf;
using namespace std::chrono_literals;

// One millisecond in nanoseconds, for arithmetic on steadyNs values; for example, 50 * ms is
// 50'000'000 ns.
constexpr std::int64_t ms = 1'000'000;
constexpr const char* noFailure = "no failure";
constexpr const char* continuityMessage = "Program output source generation, position or timestamp changed.";
constexpr const char* unchangedClockMessage = "Program output requires unchanged source-clock audio.";
constexpr const char* queueMessage = "Program output PCM queue exceeds 100 ms.";
constexpr const char* startupMessage = "Program output did not receive bounded real PCM for startup.";
// Only the start of a missed-deadline message is fixed, because the phase and counters that follow
// vary from run to run; fieldOf reads those counters.
constexpr const char* missPrefix = "Program output missed its buffered-PCM service deadline. phase=";

// Frame k of the stream says where it came from: k in its left sample, -k in its right.
AvPacket pcm(std::uint64_t samplePosition, std::uint32_t frameCount = 480) {
    // The first argument is samplePosition / 480, so a packet at position 960 passes 2.
    AvPacket packet = test::audioPacket(samplePosition / 480, samplePosition, frameCount);
    for (std::uint32_t frame = 0; frame < frameCount; ++frame) {
        // A float holds every integer up to 2^24 exactly, so frame numbers at the sizes used here,
        // at most 96'000, compare exactly in isStreamSpan.
        const float left = static_cast<float>(samplePosition + frame);
        const float right = -left;
        // Interleaved stereo float32 takes 8 bytes per frame: left at frame * 8 and right 4 bytes
        // on. For example, frame 2 of pcm(480) writes 482.0f at byte 16 and -482.0f at byte 20.
        std::memcpy(packet.payload.data() + std::size_t{frame} * 8, &left, 4);
        std::memcpy(packet.payload.data() + std::size_t{frame} * 8 + 4, &right, 4);
    }
    return packet;
}

// Whether `played` is frames first..first+count of the stream, in order, nothing more.
bool isStreamSpan(const std::vector<float>& played, std::uint64_t first, std::uint64_t count) {
    // Samples are interleaved, two floats per frame, so a span of 480 frames needs exactly 960
    // values; an empty vector matches only count 0.
    if (played.size() != count * 2) {
        return false;
    }
    for (std::uint64_t frame = 0; frame < count; ++frame) {
        if (played[frame * 2] != static_cast<float>(first + frame) ||
            played[frame * 2 + 1] != -static_cast<float>(first + frame)) {
            return false;
        }
    }
    return true;
}

// A null pointer maps to the same "no failure" text used by failureOf, so an output that did not
// fail can be compared like any other message.
std::string messageOf(const std::exception_ptr& error) {
    if (!error) {
        return noFailure;
    }
    return failureOf([&] { std::rethrow_exception(error); });
}

// The decimal number after "name=" in a message, or -1.
long long fieldOf(const std::string& message, const std::string& name) {
    // The search includes the leading "; ", so a name that opens the message is not found. The
    // offset skips "; ", the name and "=", and stoll stops at the next ';'. For example, "...;
    // queuedFrames=0; ..." gives 0 for "queuedFrames".
    const std::size_t at = message.find("; " + name + "=");
    return at == std::string::npos ? -1 : std::stoll(message.substr(at + name.size() + 3));
}

// A clock whose next timed-out wait, once armed, ends late, as a thread scheduled late does.
class LateWakingClock final : public Clock {
public:
    explicit LateWakingClock(ManualClock& clock) : clock_(clock) {}
    // One-shot: the amount is spent by the first wait that times out after arming.
    void armOversleep(std::int64_t oversleepNs) { oversleepNs_ = oversleepNs; }

    std::int64_t steadyNs() const override { return clock_.steadyNs(); }
    void sleepUntilSteadyNs(std::int64_t deadlineNs) const override { clock_.sleepUntilSteadyNs(deadlineNs); }
    std::optional<std::uint64_t> sourceCount() const override { return clock_.sourceCount(); }
    std::int64_t utcMs() const override { return clock_.utcMs(); }
    // Waits that end because an event fired leave time untouched; only a timeout moves the manual
    // clock on by the armed amount.
    int waitForAnyUntilSteadyNs(std::span<const WakeEvent* const> events, std::int64_t deadlineNs) const override {
        const int woken = clock_.waitForAnyUntilSteadyNs(events, deadlineNs);
        if (woken == kWaitTimedOut) {
            // exchange(0) consumes the amount, so only one late wake-up happens per arming.
            clock_.advanceNs(oversleepNs_.exchange(0));
        }
        return woken;
    }

private:
    ManualClock& clock_;
    // Mutable because the const wait consumes it, and atomic so that arming from a hook and
    // consuming it in the wait need no lock.
    mutable std::atomic<std::int64_t> oversleepNs_{0};
};

// An output on the scripted sink "sink" and a manual clock. While the sink is held shut the output
// thread waits inside opening it, so admissions made meanwhile all precede its first step.
struct SimOutput {
    ManualClock manual;
    // The output is handed this wrapper, while the tests move time by advancing manual directly.
    LateWakingClock clock{manual};
    SimSoundServer server;
    // The sink reads the same manual clock, so its readings follow every advance the tests make.
    std::shared_ptr<ScriptedPlaybackSink> sink = std::make_shared<ScriptedPlaybackSink>(manual);
    std::unique_ptr<ProgramAudioOutput> output;

    std::mutex gate;
    std::condition_variable gateChanged;
    // Guarded by gate; while true, the stream factory blocks the output thread.
    bool shut = false;

    SimOutput() {
        // Registers "sink" in a state that passes every opening check, so each opening case needs
        // to change only one field.
        server.states["sink"] = SoundEndpointState{false, true, {48'000, 2, true, true, 0}};
        // The output thread calls this factory to open its stream, and this is where it waits
        // while the sink is held shut.
        server.playbackStreams = [this](const std::string&) {
            std::unique_lock held(gate);
            // The wait gives up after 10 s even if the sink is still shut, so a case that never
            // opens it cannot hang forever.
            gateChanged.wait_for(held, 10s, [this] { return !shut; });
            return sink->open();
        };
    }
    ~SimOutput() {
        // Releases a thread that may still be waiting in the factory before the output is
        // destroyed.
        openSink();
        output.reset();
    }

    void holdSinkShut() {
        std::lock_guard held(gate);
        shut = true;
    }
    void openSink() {
        std::lock_guard held(gate);
        shut = false;
        gateChanged.notify_all();
    }
    void start(std::int64_t startupWithinNs = 5'000 * ms) {
        // The deadline is absolute on the manual clock; the default of 5 s lies inside the
        // six-second bound checked at construction.
        output = std::make_unique<ProgramAudioOutput>("sink", manual.steadyNs() + startupWithinNs, server, clock);
    }
    // Queues stream frames first..first+frames in packets of packetFrames.
    void admitSpan(std::uint64_t first, std::uint64_t frames, std::uint32_t packetFrames = 480) {
        // The last packet is always a full packetFrames long, so a count that is not a multiple
        // runs past first + frames; 1'920 frames in packets of 480 make 4 packets.
        for (std::uint64_t position = first; position < first + frames; position += packetFrames) {
            output->admit(pcm(position, packetFrames));
        }
    }
    // Lets the output run until it fails, then stops it: its failure, or "no failure" when it did not fail
    // within 10 s.
    std::string failureAfterRun() {
        // A cleanup failure on its own also ends the wait; after 10 s the output is stopped either
        // way.
        test::waitUntil(
            [this] {
                const ProgramAudioOutput::Failures failures = output->failures();
                return failures.failure || failures.cleanupFailure;
            },
            10s);
        // requestStop must come before join; otherwise join is refused, as the admission cases
        // show.
        output->requestStop();
        output->join();
        return messageOf(output->failures().failure);
    }
    // Stops the output and waits for its end: its failure, or "no failure".
    std::string failureAfterStop() {
        output->requestStop();
        output->join();
        return messageOf(output->failures().failure);
    }
    // Reported apart from the main failure, which may be "no failure" while a cleanup call was
    // refused.
    std::string cleanupFailure() const { return messageOf(output->failures().cleanupFailure); }
};

TEST(ProgramAudioOutputConstruction, RefusesEndpointsAndDeadlinesOutsideTheirBounds) {
    // One character of four UTF-8 bytes that counts as two UTF-16 units.
    const std::string astral = "\xf0\x9f\x94\x8a";  // two UTF-16 units
    std::string astral2048;
    // 1024 copies make 2048 UTF-16 units but 4096 bytes. That this string passes while 2049 plain
    // bytes fail shows the endpoint bound counts UTF-16 units, not bytes.
    for (int index = 0; index < 1024; ++index) astral2048 += astral;
    const struct {
        const char* label;
        std::string endpoint;
        std::int64_t deadlineAfterNs;
        const char* message;
    } cases[] = {
        {"2048 units", std::string(2048, 'a'), 5'000 * ms, noFailure},
        {"2048 units of astral characters", astral2048, 5'000 * ms, noFailure},
        {"empty", "", 5'000 * ms, "An explicit bounded program render endpoint is required."},
        {"2049 units", std::string(2049, 'a'), 5'000 * ms, "An explicit bounded program render endpoint is required."},
        {"2049 units with an astral character", astral2048 + "a", 5'000 * ms,
         "An explicit bounded program render endpoint is required."},
        {"a NUL", std::string("xs\0sink", 7), 5'000 * ms, "An explicit bounded program render endpoint is required."},
        {"not UTF-8", "xs\xc3", 5'000 * ms, "An explicit bounded program render endpoint is required."},
        {"a deadline exactly 6 s ahead", "sink", 6'000 * ms, noFailure},
        {"a deadline 6 s and 1 ns ahead", "sink", 6'000 * ms + 1,
         "Program output requires a fixed startup deadline within six seconds."},
        {"a deadline now", "sink", 0, startupMessage},
        {"a deadline passed", "sink", -1, startupMessage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ManualClock clock;
        SimSoundServer server;
        // The deadline is absolute, so an offset of 0 is already due at construction and counts as
        // passed.
        const std::int64_t deadlineNs = clock.steadyNs() + c.deadlineAfterNs;
        std::unique_ptr<ProgramAudioOutput> output;
        EXPECT_EQ(
            failureOf([&] { output = std::make_unique<ProgramAudioOutput>(c.endpoint, deadlineNs, server, clock); }),
            c.message);
    }

    // The typed exception also carries the exact deadline it refused.
    ManualClock clock;
    SimSoundServer server;
    try {
        ProgramAudioOutput output("sink", clock.steadyNs(), server, clock);
        ADD_FAILURE() << "a passed startup deadline was accepted";
    } catch (const ProgramAudioStartupDeadlineExceeded& exceeded) {
        EXPECT_EQ(exceeded.deadline, clock.steadyNs());
    }
}

TEST(ProgramAudioOutputOpening, ChecksTheSinkAndItsStreamInOrder) {
    const struct {
        const char* label;
        std::function<void(SimOutput&)> setUp;
        const char* message;
        bool cleanedUp;  // the stream was opened, so the failure is followed by stop and reset
    } cases[] = {
        {"an unknown sink", [](SimOutput& s) { s.server.states.clear(); },
         "Selected program render endpoint is unavailable (HRESULT 5).", false},
        {"an unreachable server", [](SimOutput& s) { s.server.reachable = false; },
         "Cannot enumerate program output endpoints (HRESULT 1).", false},
        {"an inactive sink", [](SimOutput& s) { s.server.states["sink"].active = false; },
         "Selected program render endpoint is inactive.", false},
        {"a source", [](SimOutput& s) { s.server.states["sink"].capture = true; },
         "Selected program output endpoint is not a render endpoint.", false},
        {"a 44.1 kHz sink", [](SimOutput& s) { s.server.states["sink"].format.sampleRate = 44'100; },
         "Selected program output requires stereo 48 kHz float32 without conversion.", false},
        {"a 16-bit sink",
         [](SimOutput& s) {
             s.server.states["sink"].format.float32 = false;
             s.server.states["sink"].format.integerBits = 16;
         },
         "Selected program output requires stereo 48 kHz float32 without conversion.", false},
        {"a sink with 6 channels", [](SimOutput& s) { s.server.states["sink"].format.channels = 6; },
         "Selected program output requires stereo 48 kHz float32 without conversion.", false},
        {"a sink whose channels are not front left and right",
         [](SimOutput& s) { s.server.states["sink"].format.frontLeftRight = false; },
         "Selected program output requires stereo 48 kHz float32 without conversion.", false},
        {"a refused stream", [](SimOutput& s) { s.server.playbackStreams = nullptr; },
         "Cannot initialize selected program output (HRESULT 1).", false},
        {"a refused render event", [](SimOutput& s) { s.sink->bindCode = 7; },
         "Cannot bind owned program output event (HRESULT 7).", true},
        {"an empty buffer", [](SimOutput& s) { s.sink->bufferFrames = 0; },
         "Selected program output buffer exceeds 100 ms.", true},
        {"a buffer of 4801 frames", [](SimOutput& s) { s.sink->bufferFrames = 4'801; },
         "Selected program output buffer exceeds 100 ms.", true},
        {"a clock frequency of zero", [](SimOutput& s) { s.sink->frequency = 0; },
         "Selected program output clock frequency is zero.", true},
        // Opened, then left without PCM until its startup deadline.
        {"a buffer of 4800 frames", [](SimOutput& s) { s.sink->bufferFrames = 4'800; }, startupMessage, true},
    };
    // Here the sink is not held shut, so the output thread opens it at once and each check runs as
    // the case set it up.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SimOutput sim;
        c.setUp(sim);
        sim.start();
        // No PCM is ever admitted, so the one case that opens successfully ends at its startup
        // deadline.
        EXPECT_EQ(sim.failureAfterRun(), c.message);
        EXPECT_EQ(sim.cleanupFailure(), noFailure);
        EXPECT_FALSE(sim.output->isRunning());
        const ScriptedPlaybackSink::Record record = sim.sink->record();
        // Stop and reset happen once, and only once a stream was opened; start is never reached
        // because no PCM arrives.
        EXPECT_EQ(record.stops, c.cleanedUp ? 1u : 0u);
        EXPECT_EQ(record.resets, c.cleanedUp ? 1u : 0u);
        EXPECT_FALSE(record.started);
    }
}

TEST(ProgramAudioOutputAdmission, AcceptsOnlyTheExactContinuationOfOneStream) {
    // Wraps a change to the last packet only, leaving the earlier packets as built.
    const auto changed = [](std::function<void(AvPacket&)> change) {
        return [change](std::vector<AvPacket>& packets) { change(packets.back()); };
    };
    const struct {
        const char* label;
        std::function<void(std::vector<AvPacket>&)> alter;  // changes the packets; the last is the one tested
        const char* message;
    } cases[] = {
        {"the next packet", [](std::vector<AvPacket>&) {}, noFailure},
        {"one frame late", changed([](AvPacket& p) { p = pcm(481); }), continuityMessage},
        {"one frame early", changed([](AvPacket& p) { p = pcm(479); }), continuityMessage},
        {"another generation", changed([](AvPacket& p) { p.sourceGeneration[15] ^= 1; }), continuityMessage},
        {"another profile", changed([](AvPacket& p) { p.profileId = "program-main_2"; }), continuityMessage},
        {"a repeated capture time", changed([](AvPacket& p) { p.captureTimeNs = p.presentationTimeNs = 0; }),
         continuityMessage},
        {"a capture time one nanosecond on", changed([](AvPacket& p) { p.captureTimeNs = p.presentationTimeNs = 1; }),
         noFailure},
        {"a presentation time of its own", changed([](AvPacket& p) { p.presentationTimeNs += 1; }),
         unchangedClockMessage},
        {"video", changed([](AvPacket& p) { p = test::videoPacket(1, 0, 0); }), unchangedClockMessage},
        {"a NaN sample", changed([](AvPacket& p) {
             const float nan = std::numeric_limits<float>::quiet_NaN();
             std::memcpy(p.payload.data() + 4, &nan, 4);
         }),
         "Nonfinite AV PCM sample."},
        {"4800 frames queued", [](std::vector<AvPacket>& p) { p = {pcm(0, 4'800)}; }, noFailure},
        {"one frame past 4800",
         [](std::vector<AvPacket>& p) {
             // The first two packets fill exactly 4'800 frames, which is 100 ms at 48 kHz, and the
             // single extra frame is refused.
             p = {pcm(0, 2'400), pcm(2'400, 2'400), pcm(4'800, 1)};
         },
         queueMessage},
        {"a packet past 4800 frames",
         [](std::vector<AvPacket>& p) {
             p.clear();
             // Eleven 480-frame packets make 5'280 frames, so the eleventh is the one refused.
             for (std::uint64_t position = 0; position <= 4'800; position += 480) p.push_back(pcm(position));
         },
         queueMessage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SimOutput sim;
        // With the sink held shut nothing drains, so the queue holds every admitted frame.
        sim.sink->bufferFrames = 4'800;
        sim.holdSinkShut();
        sim.start();
        // pcm(0) is admitted first, and the packet under test is the one that should continue it
        // at frame 480.
        std::vector<AvPacket> packets = {pcm(0), pcm(480)};
        c.alter(packets);
        // Every packet before the last must be accepted, or the case is not testing the packet it
        // names.
        for (std::size_t index = 0; index + 1 < packets.size(); ++index) {
            ASSERT_EQ(failureOf([&] { sim.output->admit(packets[index]); }), noFailure);
        }
        EXPECT_EQ(failureOf([&] { sim.output->admit(packets.back()); }), c.message);
        if (std::string_view(c.message) == noFailure) {
            std::uint32_t frames = 0;
            for (const AvPacket& packet : packets) frames += packet.frameCount;
            // The output thread has taken nothing yet, so queuedFrames equals every frame
            // admitted.
            EXPECT_EQ(sim.output->state().queuedFrames, frames);
            EXPECT_EQ(sim.output->state().firstSamplePosition, 0u);
            continue;
        }
        // A rejected packet revokes the output: it keeps that failure and gives it to every later caller.
        EXPECT_EQ(messageOf(sim.output->failures().failure), c.message);
        // Even a valid next packet is refused once the output holds a failure.
        EXPECT_EQ(failureOf([&] { sim.output->admit(pcm(480)); }), c.message);
        EXPECT_EQ(failureOf([&] { sim.output->state(); }), c.message);
        EXPECT_EQ(failureOf([&] { sim.output->throwIfFailed(); }), c.message);
        // Once the sink opens, the thread finds the failure and ends without starting the device;
        // join needs no requestStop after a failure.
        sim.openSink();
        sim.output->join();
        EXPECT_FALSE(sim.sink->record().started);
        EXPECT_EQ(messageOf(sim.output->failures().failure), c.message);
    }
}

TEST(ProgramAudioOutputAdmission, EndsAfterStopAndAtTheStartupDeadline) {
    {
        SimOutput sim;
        sim.holdSinkShut();
        sim.start();
        // A stop is not a failure: admission then throws the cancellation type, while the failure
        // slots stay empty.
        sim.output->requestStop();
        EXPECT_THROW(sim.output->admit(pcm(0)), ProgramAudioOutputCancelled);
        EXPECT_EQ(failureOf([&] { sim.output->admit(pcm(0)); }), "Owned program output is stopped.");
        sim.openSink();
        sim.output->join();
        EXPECT_EQ(messageOf(sim.output->failures().failure), noFailure);
        EXPECT_EQ(messageOf(sim.output->failures().cleanupFailure), noFailure);
        EXPECT_THROW(sim.output->admit(pcm(0)), ProgramAudioOutputCancelled);
    }
    {
        SimOutput sim;
        sim.holdSinkShut();
        sim.start(50 * ms);
        // Reconstructs the absolute deadline that start(50 * ms) passed in, for comparing with the
        // one the exception carries.
        const std::int64_t deadlineNs = sim.manual.steadyNs() + 50 * ms;
        sim.output->admit(pcm(0));
        // Advancing exactly to the deadline is enough for the next admission to be refused, so the
        // deadline instant itself counts as passed.
        sim.manual.advanceNs(50 * ms);
        try {
            sim.output->admit(pcm(480));
            ADD_FAILURE() << "admitted after the startup deadline";
        } catch (const ProgramAudioStartupDeadlineExceeded& exceeded) {
            EXPECT_EQ(exceeded.deadline, deadlineNs);
        }
        // The passed deadline is also stored as the output's failure, not only thrown to the
        // caller.
        EXPECT_EQ(messageOf(sim.output->failures().failure), startupMessage);
    }
    {
        SimOutput sim;
        sim.holdSinkShut();
        sim.start();
        // While the thread is still inside opening, join without a prior requestStop is refused
        // with this message.
        EXPECT_EQ(failureOf([&] { sim.output->join(); }), "Program output stop must be dispatched before joining.");
    }
}

TEST(ProgramAudioOutputStartup, StartsOnlyFromOneFullBufferOfRealPcm) {
    const struct {
        std::uint64_t queuedFrames;
        const char* failurePrefix;
    } cases[] = {{240, startupMessage}, {479, startupMessage}, {480, missPrefix}, {720, missPrefix}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.queuedFrames);
        SimOutput sim;
        sim.holdSinkShut();
        sim.start();
        // Counts that are multiples of 480 go in 480-frame packets; 240 and 479 each go in one
        // packet of that size.
        sim.admitSpan(0, c.queuedFrames, static_cast<std::uint32_t>(c.queuedFrames % 480 == 0 ? 480 : c.queuedFrames));
        sim.openSink();
        // rfind at position 0 tests for the prefix only, since a miss message carries varying
        // counters.
        EXPECT_EQ(sim.failureAfterRun().rfind(c.failurePrefix, 0), 0u);
        const ScriptedPlaybackSink::Record record = sim.sink->record();
        EXPECT_EQ(record.started, c.queuedFrames >= 480);
        // The default sink takes 480 frames, so exactly one buffer is written before start,
        // whatever was queued.
        EXPECT_EQ(record.framesBeforeStart, c.queuedFrames >= 480 ? 480u : 0u);
        EXPECT_TRUE(isStreamSpan(record.played, 0, c.queuedFrames >= 480 ? c.queuedFrames : 0));
    }
}

TEST(ProgramAudioOutputStartup, WritesNoPcmOlderThan100Ms) {
    const struct {
        std::int64_t waitedNs;
        const char* failurePrefix;
    } cases[] = {{100 * ms, missPrefix}, {100 * ms + 1, "Owned program output PCM exceeded 100 ms local queue age."}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.waitedNs);
        SimOutput sim;
        sim.holdSinkShut();
        sim.start();
        sim.admitSpan(0, 480);
        // The packets age on the manual clock while the sink stays shut.
        sim.manual.advanceNs(c.waitedNs);
        sim.openSink();
        EXPECT_EQ(sim.failureAfterRun().rfind(c.failurePrefix, 0), 0u);
        EXPECT_EQ(sim.sink->record().started, std::string_view(c.failurePrefix) == missPrefix);
    }
}

TEST(ProgramAudioOutputStartup, FailsWhenTheDeviceClockDoesNotMoveWithin100Ms) {
    const struct {
        const char* label;
        std::int64_t startupWithinNs;
        const char* message;
        std::int64_t failedAfterStartNs;
    } cases[] = {
        {"the 100 ms bound first", 5'000 * ms,
         "Program output device clock did not advance within its fixed 100 ms startup bound.", 100 * ms},
        {"the startup deadline first", 60 * ms, startupMessage, 60 * ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SimOutput sim;
        sim.sink->clockFrozen = true;
        sim.holdSinkShut();
        sim.start(c.startupWithinNs);
        // Taken after start and before the sink opens, so the elapsed time counts from when the
        // output began waiting for the device.
        const std::int64_t startNs = sim.manual.steadyNs();
        sim.admitSpan(0, 960);
        sim.openSink();
        EXPECT_EQ(sim.failureAfterRun(), c.message);
        EXPECT_TRUE(sim.sink->record().started);
        // Nothing moves the clock once the output has ended.
        EXPECT_GE(sim.manual.steadyNs() - startNs, c.failedAfterStartNs);
        EXPECT_LT(sim.manual.steadyNs() - startNs, c.failedAfterStartNs + ms);
    }
}

TEST(ProgramAudioOutputService, PlaysAFedStreamExactlyAndFailsWhenFeedingStops) {
    // A pause that never ends within the run, so the device stops taking PCM for good.
    constexpr std::int64_t forGood = 1'000'000 * ms;
    const struct {
        std::uint32_t bufferFrames;
        std::uint64_t frequency;
        std::int64_t pauseForNs;  // the device stops playing for this long, half a second in
    } cases[] = {{480, 48'000, 0},
                 {1'920, 48'000, 0},
                 {480, 10'000'000, 0},
                 // A clock that falls behind real time and then runs on leaves more to play, not less: the
                 // deadline follows the freshest reading, which still covers the next step.
                 {1'920, 48'000, 30 * ms},
                 // A device that stops taking PCM fills the queue while the stream goes on.
                 {1'920, 48'000, forGood}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bufferFrames << " frames at " << c.frequency << ", pausing for "
                                        << c.pauseForNs);
        // 200 packets of 480 frames make 96'000 frames, 2 s at 48 kHz.
        constexpr std::uint64_t packets = 200;  // 2 s
        SimOutput sim;
        sim.sink->bufferFrames = c.bufferFrames;
        sim.sink->frequency = c.frequency;
        // -1 turns pausing off; otherwise the pause begins 500 ms after the start.
        sim.sink->pauseAfterNs = c.pauseForNs > 0 ? 500 * ms : -1;
        sim.sink->pauseForNs = c.pauseForNs;
        sim.holdSinkShut();
        sim.start();
        const std::int64_t startNs = sim.manual.steadyNs();
        std::uint64_t fed = 0;
        std::string refusal;
        std::vector<std::string> broken;
        // The feeder runs on the device's readings, a few packets ahead of the time each is due, so the
        // whole run follows the manual clock exactly.
        sim.sink->onReading = [&](std::uint64_t) {
            const ProgramAudioOutputState state = sim.output->state();
            // Checks, at every device reading, that the last chunk ends at submittedFrames, and
            // that queued plus submitted frames equal everything fed.
            if (state.lastChunkSubmittedIndex + state.lastChunkFrames != state.submittedFrames ||
                state.lastChunkEndPosition != state.submittedFrames ||
                state.queuedFrames + state.submittedFrames != fed * 480 || !sim.output->isRunning()) {
                broken.push_back("inconsistent state at " + std::to_string(state.submittedFrames));
            }
            // Packet n becomes due at n * 10 ms, and each may be fed 40 ms early; for example,
            // packet 10 goes in once 60 ms have passed. The loop feeds every packet due so far and
            // stops at the first refusal.
            while (refusal.empty() && fed < packets &&
                   sim.manual.steadyNs() - startNs >= static_cast<std::int64_t>(fed) * 10 * ms - 40 * ms) {
                refusal = failureOf([&] { sim.output->admit(pcm(fed * 480)); });
                // An accepted admission leaves refusal empty, so feeding carries on; a refusal is
                // kept and ends feeding.
                refusal = refusal == noFailure ? "" : refusal;
                fed += refusal.empty() ? 1 : 0;
            }
        };
        // The first device buffer of PCM is queued before the sink opens; with 1'920 frames that
        // is 4 packets, which fed then counts.
        sim.admitSpan(0, c.bufferFrames);
        fed = c.bufferFrames / 480;
        sim.openSink();
        const std::string failure = sim.failureAfterRun();
        if (c.pauseForNs == forGood) {
            EXPECT_EQ(failure, "Program output PCM queue exceeds 100 ms.");
            EXPECT_EQ(refusal, failure);
            // Half a second played, then the buffer it held, then 100 ms more queued.
            EXPECT_EQ(fed, 50u + c.bufferFrames / 480 + 10u);
            continue;
        }
        // gtest streams broken.front() only when the expectation fails, so it never reads an empty
        // vector.
        EXPECT_TRUE(broken.empty()) << broken.front();
        EXPECT_EQ(fed, packets);
        EXPECT_TRUE(isStreamSpan(sim.sink->record().played, 0, packets * 480));
        // Once all 200 packets have played, nothing is queued, and the run ends with a missed
        // deadline that reports every frame submitted.
        EXPECT_EQ(failure.rfind(missPrefix, 0), 0u) << failure;
        EXPECT_EQ(fieldOf(failure, "submittedFrames"), static_cast<long long>(packets * 480));
        EXPECT_EQ(fieldOf(failure, "queuedFrames"), 0);
        EXPECT_EQ(fieldOf(failure, "deviceFrequency"), static_cast<long long>(c.frequency));
        EXPECT_GE(fieldOf(failure, "late100ns"), 0);
        // It fails when the device has just run out, not later.
        EXPECT_LE(sim.manual.steadyNs() - startNs,
                  static_cast<std::int64_t>(packets) * 10 * ms + c.pauseForNs + 2 * ms);
    }
}

TEST(ProgramAudioOutputService, NamesThePhaseThatFoundTheDeadlinePassed) {
    // 1920 frames queued, a 480-frame device: the first reading after the start finds 4 frames played,
    // the next submission tops the device up with 4 frames; the time lost is put where each case says.
    const struct {
        const char* phase;
        std::function<void(SimOutput&)> loseTime;
    } cases[] = {
        {"before-observation",
         [](SimOutput& s) {
             s.sink->onReading = [&s](std::uint64_t index) {
                 // The next timed-out wait after reading 1 ends 30 ms late, so the time is lost
                 // before the following observation.
                 if (index == 1) s.clock.armOversleep(30 * ms);
             };
         }},
        {"after-observation",
         [](SimOutput& s) {
             s.sink->onReading = [&s](std::uint64_t index) {
                 // Time moves on inside reading 1 itself, after the reading is taken.
                 if (index == 1) s.manual.advanceNs(30 * ms);
             };
         }},
        {"before-release",
         [](SimOutput& s) {
             s.sink->onBufferHeld = [&s, calls = 0](std::uint32_t) mutable {
                 // The first held buffer is the startup buffer, so the second is the first top-up;
                 // time is lost while it is held, before its release.
                 if (++calls == 2) s.manual.advanceNs(30 * ms);
             };
         }},
        {"after-submission",
         [](SimOutput& s) {
             // The second release is the first top-up after startup, so the time is lost after its
             // PCM has been submitted.
             s.sink->onRelease = [&s, calls = 0](std::uint32_t) mutable {
                 if (++calls == 2) s.manual.advanceNs(30 * ms);
             };
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phase);
        SimOutput sim;
        c.loseTime(sim);
        sim.holdSinkShut();
        sim.start();
        sim.admitSpan(0, 1'920);
        sim.openSink();
        const std::string failure = sim.failureAfterRun();
        // The phase name is followed by ';', so the prefix check matches the whole name and not
        // just its start.
        EXPECT_EQ(failure.rfind(std::string(missPrefix) + c.phase + ";", 0), 0u) << failure;
        EXPECT_GT(fieldOf(failure, "late100ns"), 0);
    }

    // Every number of one miss: 475 of 480 frames were unplayed at the reading 0.1 ms after the start (4.8
    // played, counted as 5), so the deadline is that reading plus 9.8958 ms; the release 0.1 ms after the
    // reading took 30 ms.
    SimOutput sim;
    // cases[3] loses its 30 ms after the second release. So 475 padding frames at 48 kHz give
    // 9.8958 ms, the release ends 30.1 ms after the reading, and 30.1 - 9.8958 = 20.2042 ms late,
    // which is 202042 in 100 ns units. Likewise 480 + 5 = 485 frames are submitted and 1'920 - 485
    // = 1'435 remain queued.
    cases[3].loseTime(sim);
    sim.holdSinkShut();
    sim.start();
    sim.admitSpan(0, 1'920);
    sim.openSink();
    EXPECT_EQ(sim.failureAfterRun(),
              "Program output missed its buffered-PCM service deadline. phase=after-submission; submittedFrames=485; "
              "paddingFrames=475; queuedFrames=1435; devicePosition=5; deviceFrequency=48000; late100ns=202042; "
              "observationAgeNs=30100000.");
}

TEST(ProgramAudioOutputService, RefusesReadingsThatGoBackOrCannotBound) {
    // Builds a reading alteration that acts at one reading index and leaves the others untouched.
    const auto atReading = [](std::uint64_t at, std::function<void(std::uint32_t&, SoundPlaybackClock&)> change) {
        return [at, change](std::uint64_t index, std::uint32_t& padding, SoundPlaybackClock& clock) {
            if (index == at) change(padding, clock);
        };
    };
    const struct {
        const char* label;
        std::function<void(std::uint64_t, std::uint32_t&, SoundPlaybackClock&)> alter;
        const char* message;
    } cases[] = {
        {"a position that goes back", atReading(3, [](std::uint32_t&, SoundPlaybackClock& c) { c.positionFrames = 3; }),
         "Owned program output padding or clock regressed."},
        {"a reading time that goes back",
         atReading(3, [](std::uint32_t&, SoundPlaybackClock& c) { c.observedSourceCount = 1'000'000'000'000; }),
         "Owned program output padding or clock regressed."},
        {"more padding than the buffer holds", atReading(3, [](std::uint32_t& p, SoundPlaybackClock&) { p = 481; }),
         "Owned program output padding or clock regressed."},
        {"an estimated position", atReading(3, [](std::uint32_t&, SoundPlaybackClock& c) { c.exact = false; }),
         "Program output cannot confirm its device-clock service deadline."},
        {"a position past everything written",
         atReading(1, [](std::uint32_t&, SoundPlaybackClock& c) { c.positionFrames = 480; }),
         "Program output real PCM no longer bounds its device-clock service deadline. submittedFrames=480; "
         "devicePosition=480; deviceFrequency=48000."},
        // An estimate never starts the deadlines: the clock counts as moving only on an exact reading.
        {"estimated positions only", [](std::uint64_t, std::uint32_t&, SoundPlaybackClock& c) { c.exact = false; },
         "Program output device clock did not advance within its fixed 100 ms startup bound."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SimOutput sim;
        // Applied to every device reading; each case decides which reading it changes.
        sim.sink->alterReading = c.alter;
        sim.holdSinkShut();
        sim.start();
        sim.admitSpan(0, 1'920);
        sim.openSink();
        const std::string failure = sim.failureAfterRun();
        // Only the case's message is compared as a prefix, since some messages end in counters
        // that vary.
        EXPECT_EQ(failure.substr(0, std::strlen(c.message)), c.message) << failure;
        EXPECT_EQ(sim.cleanupFailure(), noFailure);
    }
}

TEST(ProgramAudioOutputService, RefusedCallsAndTheirCleanup) {
    const struct {
        const char* label;
        std::function<void(ScriptedPlaybackSink&)> script;
        // The stop is requested from inside reading 1, on the sink's reading hook.
        bool stopFirst;  // stopped plainly once the device runs, instead of failing
        const char* failure;
        const char* cleanupFailure;
    } cases[] = {
        {"a refused start", [](ScriptedPlaybackSink& s) { s.startCode = 6; }, false,
         "Cannot start selected program output (HRESULT 6).", noFailure},
        {"an absent buffer", [](ScriptedPlaybackSink& s) { s.emptyBuffers = true; }, false,
         "Owned program output buffer is absent.", noFailure},
        {"an absent buffer that cannot be discarded",
         [](ScriptedPlaybackSink& s) {
             s.emptyBuffers = true;
             s.discardCode = 9;
         },
         false, "Cannot discard incomplete owned program output buffer (HRESULT 9).",
         "Owned program output cleanup failed: Discard=9; Stop=0; Reset=0; prior-output-failure=true."},
        {"a refused release", [](ScriptedPlaybackSink& s) { s.releaseCode = 11; }, false,
         "Cannot submit owned program output PCM (HRESULT 11).", noFailure},
        {"a refused release, stop and reset",
         [](ScriptedPlaybackSink& s) {
             s.releaseCode = 11;
             s.stopCode = 12;
             s.resetCode = 13;
         },
         false, "Cannot submit owned program output PCM (HRESULT 11).",
         "Owned program output cleanup failed: Discard=0; Stop=12; Reset=13; prior-output-failure=true."},
        {"a plain stop", [](ScriptedPlaybackSink&) {}, true, noFailure, noFailure},
        {"a plain stop with a refused reset", [](ScriptedPlaybackSink& s) { s.resetCode = 13; }, true, noFailure,
         "Owned program output cleanup failed: Discard=0; Stop=0; Reset=13."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SimOutput sim;
        c.script(*sim.sink);
        if (c.stopFirst) {
            sim.sink->onReading = [&sim](std::uint64_t index) {
                if (index == 1) sim.output->requestStop();
            };
        }
        sim.holdSinkShut();
        sim.start();
        sim.admitSpan(0, 960);
        sim.openSink();
        EXPECT_EQ(c.stopFirst ? sim.failureAfterStop() : sim.failureAfterRun(), c.failure);
        EXPECT_EQ(sim.cleanupFailure(), c.cleanupFailure);
        // The first failure comes first everywhere; a cleanup failure alone is the failure to report.
        const std::string_view reported = std::string_view(c.failure) != noFailure ? c.failure : c.cleanupFailure;
        EXPECT_EQ(failureOf([&] { sim.output->throwIfFailed(); }), reported);
        // After a clean stop, state reports an empty queue and device padding.
        if (reported == noFailure) {
            const ProgramAudioOutputState state = sim.output->state();
            EXPECT_TRUE(state.stoppedCleanly);
            EXPECT_EQ(state.queuedFrames, 0u);
            EXPECT_EQ(state.paddingFrames, 0u);
        } else {
            EXPECT_EQ(failureOf([&] { sim.output->state(); }), reported);
        }
        // Every case stops and resets the stream exactly once, including a refused start and a
        // refused discard.
        EXPECT_EQ(sim.sink->record().stops, 1u);
        EXPECT_EQ(sim.sink->record().resets, 1u);
    }
}

TEST(ProgramAudioOutputService, StopDuringASubmissionDiscardsItsBuffer) {
    const struct {
        const char* label;
        // Buffer 1 is the startup buffer written before the device starts.
        int buffer;  // which buffer the stop arrives in, counting from 1
        std::uint64_t playedFrames;
    } cases[] = {{"the startup buffer", 1, 0}, {"a buffer while playing", 2, 480}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SimOutput sim;
        std::mutex handshake;
        std::condition_variable changed;
        bool held = false;
        bool stopped = false;
        // The buffer stays held until the test's own thread has asked the output to stop.
        sim.sink->onBufferHeld = [&, calls = 0](std::uint32_t) mutable {
            if (++calls != c.buffer) return;
            std::unique_lock lock(handshake);
            held = true;
            changed.notify_all();
            changed.wait_for(lock, 10s, [&] { return stopped; });
        };
        sim.holdSinkShut();
        sim.start();
        sim.admitSpan(0, 1'920);
        sim.openSink();
        {
            std::unique_lock lock(handshake);
            // Ensures the stop below is requested while the buffer is held, not before or after
            // it.
            ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return held; }));
        }
        sim.output->requestStop();  // must not wait for the submission's lock
        {
            std::lock_guard lock(handshake);
            stopped = true;
            changed.notify_all();
        }
        // The hook has returned, so the output thread can see the stop and discard the buffer it
        // holds.
        sim.output->join();
        EXPECT_EQ(messageOf(sim.output->failures().failure), noFailure);
        EXPECT_EQ(messageOf(sim.output->failures().cleanupFailure), noFailure);
        const ScriptedPlaybackSink::Record record = sim.sink->record();
        // The held buffer is discarded and not released, so its frames are neither played nor
        // counted as submitted.
        EXPECT_EQ(record.discards, 1u);
        // Stopping in buffer 1 leaves nothing played; stopping in buffer 2 leaves only the
        // 480-frame startup buffer played.
        EXPECT_TRUE(isStreamSpan(record.played, 0, c.playedFrames));
        const ProgramAudioOutputState state = sim.output->state();
        EXPECT_EQ(state.submittedFrames, c.playedFrames);
        EXPECT_EQ(state.lastChunkEndPosition, c.playedFrames);
        // A stop that discards a held buffer still counts as a clean stop, with no failure and no
        // cleanup failure.
        EXPECT_TRUE(state.stoppedCleanly);
    }
}

}  // namespace
}  // namespace vexlor::xs
