/*
 * Runs receiveProgramAv on a lockstep clock with scripted parts: a byte stream of encoded AV
 * packets, an audio output whose device position follows the clock from 20 ms in, a window that
 * closes at a set instant, and a parent pipe that delivers STOP at a set instant. ReceiverWorld
 * collects timed packet recipes and turns them into reader arrivals when the receiver opens its
 * input. run() wires the services so that summary lines, error lines, presented frame ids and
 * opened windows are recorded. Each test checks the exit code and summary, or the failure message
 * the run throws.
 */
#include "avlink/program_av_receiver.h"

#include <gtest/gtest.h>

#include "jpegxs/jpegxs_encoder.h"
#include "lockstep_av_world.h"
#include "platform/control_pipe_end.h"
#include "scripted_av_receiver.h"
#include "support/failure.h"
#include "wire/wire_test_packets.h"

namespace vexlor::xs {
namespace {

using test::failureOf;
using test::LockstepClock;

// Nanoseconds per millisecond. Test instants are milliseconds scaled by this and offset from
// LockstepClock::kStartNs by ReceiverWorld::at.
constexpr std::int64_t kMs = 1'000'000;
constexpr std::uint32_t kWidth = 64;
constexpr std::uint32_t kHeight = 32;

// A parent that writes STOP at a given instant.
class TimedStopPipeEnd final : public ControlPipeEnd {
public:
    TimedStopPipeEnd(const Clock& clock, std::int64_t stopAtNs) : clock_(clock), stopAtNs_(stopAtNs) {}
    bool isPipeOrSocket() const override { return true; }
    // Before the stop instant the pipe looks empty. From then on, whatever part of "STOP\n" is
    // still unread counts as available.
    std::optional<std::size_t> bytesAvailable() override { return due() ? waiting_.size() : 0; }
    // True once the stop instant has passed, for as long as some of STOP is still unread.
    std::optional<bool> parentGone() override { return due() && !waiting_.empty(); }
    std::optional<std::size_t> read(std::span<char> bytes) override {
        // Copies no more than the caller's buffer holds and drops what it copied, so a short
        // buffer gets the rest of STOP on later reads.
        const std::size_t count = due() ? std::min(bytes.size(), waiting_.size()) : 0;
        std::copy_n(waiting_.begin(), count, bytes.begin());
        waiting_.erase(0, count);
        return count;
    }

private:
    bool due() const { return clock_.steadyNs() >= stopAtNs_; }
    const Clock& clock_;
    std::int64_t stopAtNs_;
    std::string waiting_ = "STOP\n";
};

class ScriptedWindow final : public AvPictureWindow {
public:
    ScriptedWindow(const Clock& clock, std::function<void()> closeAction, std::int64_t closeAtNs,
                   std::vector<std::uint64_t>& presented)
        : clock_(clock), closeAction_(std::move(closeAction)), closeAtNs_(closeAtNs), presented_(presented) {}
    // Only frame ids are kept, in the order presented, so the tests can count pictures shown.
    void present(const DecodedPicture&, const VxlfFrameHeader& header) override {
        presented_.push_back(header.frameId);
    }
    void presentBlack(std::int32_t, std::int32_t, const std::string&) override {}
    // The window closes at most once, on the first pump at or after closeAtNs. It calls the
    // receiver's own closeAction, so the receiver hears of the close as it would from a real
    // window.
    void pumpMessages() override {
        if (!closed_ && clock_.steadyNs() >= closeAtNs_) {
            closeAction_();
            closed_ = true;
        }
    }
    bool isClosed() const override { return closed_; }

private:
    const Clock& clock_;
    std::function<void()> closeAction_;
    std::int64_t closeAtNs_;
    std::vector<std::uint64_t>& presented_;
    bool closed_ = false;
};

// One access unit of the expected shape, made once.
const std::vector<std::uint8_t>& accessUnit() {
    // Built on the first call and shared afterwards, so every scripted video packet carries the
    // same encoded payload.
    static const std::vector<std::uint8_t> unit = [] {
        const auto encoder = JpegXsEncoder::create(kWidth, kHeight, 25, 1, std::uint64_t{kWidth} * kHeight * 4 * 25);
        std::vector<std::uint8_t> planes(std::size_t{kWidth} * kHeight * 4);
        // Samples take two bytes each, so the loop covers half the byte count and sets only the
        // odd byte of each pair.
        for (std::size_t sample = 0; sample < planes.size() / 2; ++sample) {
            planes[2 * sample + 1] = 2;  // 512: mid grey
        }
        return encoder->encode(planes, 0);
    }();
    return unit;
}

// A receive-av run against a scripted stream, output and window. Instants are ms after the start; the
// device starts playing 20 ms in, so the audio clock stands at (now - 20 ms) since the first audio.
struct ReceiverWorld {
    LockstepClock clock;
    // The maximum value means no STOP and no window close unless a test sets an instant.
    std::int64_t stopAtNs = std::numeric_limits<std::int64_t>::max();
    std::int64_t closeAtNs = std::numeric_limits<std::int64_t>::max();
    std::shared_ptr<test::OutputScript> output = std::make_shared<test::OutputScript>();
    AvReceiverBootstrap bootstrap;
    struct Scripted {
        std::int64_t atNs = 0;
        // Receives the sequence number that arrivals() gives out in arrival order.
        std::function<AvPacket(std::uint64_t sequence)> make;
    };
    std::vector<Scripted> script;
    // Grows by 480 for each audio packet as it is made. Packets are made in arrival order, so
    // positions follow arrival order.
    std::uint64_t nextAudioPosition = 0;
    int windowsOpened = 0;
    std::vector<std::uint64_t> presented;
    std::vector<std::string> lines;
    std::vector<std::string> errors;

    ReceiverWorld() {
        const AvPacket reference = test::basePacket(1);
        bootstrap.inputUrl = "tcp://127.0.0.1:9?listen=1";
        bootstrap.expectedProfileId = reference.profileId;
        bootstrap.expectedGeneration = reference.sourceGeneration;
        bootstrap.audioEndpointId = "xs_sink_b";
        bootstrap.expectedWidth = kWidth;
        bootstrap.expectedHeight = kHeight;
        bootstrap.expectedFpsNumerator = 25;
        bootstrap.expectedFpsDenominator = 1;
        // The expiry and the authority deadline sit an hour past the start, so neither ends an
        // ordinary run.
        bootstrap.expiresAtEpochMs = LockstepClock::kStartUtcMs + 3'600'000;
        bootstrap.authorityDeadlineNs = LockstepClock::kStartNs + 3'600'000 * kMs;
        // ScriptedOutput::isRunning takes and clears this hook, so expectReader runs once, on the
        // first check that finds the output running.
        output->onFirstRunning = [this] { clock.expectReader(); };
        output->stateNow = [this] {
            ProgramAudioOutputState state;
            const std::int64_t sinceStartNs = clock.steadyNs() - at(20);
            // Before 20 ms the default state is returned, meaning the device has not opened or
            // started.
            if (sinceStartNs < 0) {
                return state;
            }
            state.opened = state.deviceStarted = state.deviceClockAdvanced = state.positionExact = true;
            state.deviceFrequency = 48'000;
            // Elapsed nanoseconds become 48 kHz frames. For example, at 30 ms, 10,000,000 * 48 /
            // 1,000,000 = 480.
            state.devicePosition = static_cast<std::uint64_t>(sinceStartNs) * 48 / 1'000'000;
            state.observationTime100ns = static_cast<std::uint64_t>(clock.steadyNs() / 100);
            state.firstCaptureTimeNs = 0;
            return state;
        };
    }

    // For example, at(1.5) is kStartNs + 1,500,000.
    static std::int64_t at(double ms) { return LockstepClock::kStartNs + static_cast<std::int64_t>(ms * kMs); }
    // Packets are numbered in the order they arrive, whatever order the script names them in.
    void arrive(double ms, std::function<AvPacket(std::uint64_t sequence)> make) {
        script.push_back({at(ms), std::move(make)});
    }
    void audioAt(double ms) {
        arrive(ms, [this](std::uint64_t sequence) {
            AvPacket packet = test::audioPacket(sequence, nextAudioPosition);
            nextAudioPosition += 480;
            return packet;
        });
    }
    // A picture presented at `presentMs` of audio time.
    void videoAt(double ms, double presentMs) {
        arrive(ms, [this, presentMs](std::uint64_t sequence) {
            AvPacket packet = test::basePacket(sequence);
            packet.mediaKind = avMediaVideo;
            packet.presentationTimeNs = static_cast<std::uint64_t>(presentMs * kMs);
            packet.captureTimeNs = packet.presentationTimeNs;
            packet.durationNs = 40 * kMs;
            packet.width = kWidth;
            packet.height = kHeight;
            packet.fpsNumerator = 25;
            packet.fpsDenominator = 1;
            packet.payload = accessUnit();
            return packet;
        });
    }
    // Audio every `everyMs` from `fromMs` to `toMs`.
    void audioEvery(double everyMs, double fromMs, double toMs) {
        // audioEvery(10, 10, 400) schedules packets at 10, 20, …, 400 ms, which is 40 packets.
        for (double ms = fromMs; ms <= toMs; ms += everyMs) {
            audioAt(ms);
        }
    }
    std::deque<test::LockstepReader::Arrival> arrivals() {
        // A stable sort keeps the script's own order among packets due at the same instant.
        std::stable_sort(script.begin(), script.end(),
                         [](const Scripted& a, const Scripted& b) { return a.atNs < b.atNs; });
        std::deque<test::LockstepReader::Arrival> arrivals;
        std::uint64_t sequence = 1;
        for (const Scripted& scripted : script) {
            const std::vector<std::uint8_t> bytes = encodeAvPacket(scripted.make(sequence++));
            // Packets due at the same instant are joined into one arrival, so the reader delivers
            // them together.
            if (arrivals.empty() || arrivals.back().atNs != scripted.atNs) {
                arrivals.push_back({scripted.atNs, {}});
            }
            arrivals.back().bytes.insert(arrivals.back().bytes.end(), bytes.begin(), bytes.end());
        }
        return arrivals;
    }

    int run() {
        TimedStopPipeEnd pipeEnd(clock, stopAtNs);
        ParentControlPipe pipe(pipeEnd, clock);
        AvReceiverServices services;
        services.clock = &clock;
        services.openReader = [this](const std::string&, std::shared_ptr<AvioControl> control) {
            // arrivals() runs only when the receiver opens its input, so the whole script has to
            // be in place before run().
            return std::make_unique<test::LockstepReader>(clock, std::move(control), arrivals());
        };
        services.startOutput = [this](const std::string&, std::int64_t) -> std::unique_ptr<AvProgramOutput> {
            return std::make_unique<test::ScriptedOutput>(output);
        };
        services.openWindow = [this](const std::string&, std::function<void()> closeAction) {
            ++windowsOpened;
            return std::unique_ptr<AvPictureWindow>(
                std::make_unique<ScriptedWindow>(clock, std::move(closeAction), closeAtNs, presented));
        };
        services.writeLine = [this](std::string_view line) { lines.emplace_back(line); };
        services.writeError = [this](std::string_view line) { errors.emplace_back(line); };
        // Returns the receiver's exit code. Failures leave as exceptions, which the tests read
        // through failureOf.
        return receiveProgramAv(bootstrap, pipe, services);
    }
};

// mediaObserved is true only when all three counts are non-zero.
std::string summary(std::uint64_t audio, std::uint64_t video, std::uint64_t rendered) {
    return "{\"mode\":\"receive-av\",\"audioPackets\":" + std::to_string(audio) +
           ",\"videoPackets\":" + std::to_string(video) + ",\"renderedFrames\":" + std::to_string(rendered) +
           ",\"mediaObserved\":" + (audio && video && rendered ? "true" : "false") +
           ",\"physicalSynchronizationQualified\":false}\n";
}

TEST(ProgramAvReceiver, AStopWaitingAtTheStartPrintsTheZeroSummaryWithoutAWindow) {
    ReceiverWorld world;
    // A stop instant of 0 puts STOP due from the first look at the pipe, before any media or
    // window.
    world.stopAtNs = 0;
    EXPECT_EQ(world.run(), 0);
    EXPECT_EQ(world.lines, std::vector<std::string>{summary(0, 0, 0)});
    EXPECT_EQ(world.windowsOpened, 0);
}

TEST(ProgramAvReceiver, PicturesAreShownOnceThePlayedAudioReachesThemAndTheSummaryCountsAll) {
    ReceiverWorld world;
    world.audioEvery(10, 10, 400);
    // Arriving 60 ms ahead of their audio: each waits in the queue until the device has played up to it.
    for (int frame = 0; frame < 8; ++frame) {
        // Audio time is now minus 20 ms, so frame f becomes due at 40f + 80 ms of clock time.
        // Frames 0–6 fall at or before 335, and frame 7 falls at 360.
        world.videoAt(12 + 40 * frame, 40 * frame + 60);
    }
    // Between arrivals, so that what has arrived by then is exact.
    world.stopAtNs = ReceiverWorld::at(335);
    EXPECT_EQ(world.run(), 0);
    EXPECT_EQ(world.presented.size(), 7u);  // the last is due at 20 + 340 ms
    ASSERT_EQ(world.lines.size(), 1u);
    // By 335 ms the audio at 10–330 (33 packets) and all 8 pictures (the last arrives at 292) have
    // arrived.
    EXPECT_EQ(world.lines[0], summary(33, 8, 7));
    EXPECT_TRUE(world.output->stopRequested);
    EXPECT_TRUE(world.output->joined);
}

TEST(ProgramAvReceiver, ClosingTheWindowMidStreamIsANormalEnd) {
    ReceiverWorld world;
    world.audioEvery(10, 10, 400);
    for (int frame = 0; frame < 8; ++frame) {
        // Each picture is due at 40f + 20 ms of clock time, so it shows as soon as it arrives.
        world.videoAt(12 + 40 * frame, 40 * frame);
    }
    world.closeAtNs = ReceiverWorld::at(155);
    EXPECT_EQ(world.run(), 0);
    ASSERT_EQ(world.lines.size(), 1u);
    // By the close at 155: audio at 10–150 gives 15 packets, and pictures arriving at 12, 52, 92
    // and 132 give 4, all already due.
    EXPECT_EQ(world.lines[0], summary(15, 4, 4));
    EXPECT_TRUE(world.output->stopRequested);
}

TEST(ProgramAvReceiver, AnOutputThatNeverRunsFailsAfterOneSecondUnlessTheAuthorityEndsFirst) {
    ReceiverWorld never;
    // With no running output and the hour-long deadline, the one-second readiness limit ends the
    // run.
    never.output->running = false;
    EXPECT_EQ(failureOf([&] { never.run(); }), "AV receiver program output did not become ready within one second.");

    ReceiverWorld expiring;
    expiring.output->running = false;
    // The authority ends at 500 ms, before the one-second limit, so the run exits normally with
    // nothing counted.
    expiring.bootstrap.authorityDeadlineNs = ReceiverWorld::at(500);
    EXPECT_EQ(expiring.run(), 0);
    EXPECT_EQ(expiring.lines, std::vector<std::string>{summary(0, 0, 0)});
}

TEST(ProgramAvReceiver, BoundsOfTheMediaEndTheRun) {
    struct Case {
        const char* name;
        std::function<void(ReceiverWorld&)> script;
        const char* expected;
    };
    const Case cases[] = {
        {"audio without video for six seconds", [](ReceiverWorld& world) { world.audioEvery(200, 10, 7'000); },
         "AV receiver did not receive both required media."},
        {"a ninth picture ahead of the audio",
         [](ReceiverWorld& world) {
             world.audioEvery(10, 10, 400);
             for (int frame = 0; frame < 9; ++frame) {
                 // All nine pictures arrive together, due ten seconds ahead of the audio, so none
                 // can leave the queue.
                 world.videoAt(30, 10'000 + 40 * frame);
             }
         },
         "AV receiver video queue exceeded its frame or byte bound."},
        {"a picture that waits more than 100 ms",
         [](ReceiverWorld& world) {
             world.audioEvery(10, 10, 400);
             // A single picture due ten seconds ahead stays queued past 100 ms.
             world.videoAt(30, 10'000);
         },
         "AV receiver video exceeded 100 ms local queue age."},
        {"video stopping for more than 140 ms at 25 fps",
         [](ReceiverWorld& world) {
             world.audioEvery(10, 10, 600);
             // The picture is due at once and shown. Then video stops, and STOP at 173 lets the
             // pass at 172, 142 ms after the arrival, run first.
             world.videoAt(30, 0);
             world.stopAtNs = ReceiverWorld::at(30 + 143);
         },
         "AV receiver required video stopped advancing within its cadence and queue budget."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiverWorld world;
        c.script(world);
        EXPECT_EQ(failureOf([&] { world.run(); }), c.expected);
    }
}

TEST(ProgramAvReceiver, VideoThatStopsForExactly140msAt25fpsStillPasses) {
    ReceiverWorld world;
    world.audioEvery(10, 10, 600);
    // The picture is presented at audio time 0, so it is shown on arrival and no further video
    // follows.
    world.videoAt(30, 0);
    // The passes run every 2 ms while nothing arrives: one at 30 + 140 ms, the next sees the STOP.
    world.stopAtNs = ReceiverWorld::at(30 + 141);
    EXPECT_EQ(world.run(), 0);
    EXPECT_EQ(world.presented.size(), 1u);
}

TEST(ProgramAvReceiver, AnInputFailureIsThePrimaryAndADifferentOutputFailureIsAlsoReported) {
    ReceiverWorld world;
    world.audioEvery(10, 10, 100);
    // The first packet carries the reference profile and so fails the binding check. The output
    // failure set for stop time is then reported only as a secondary error line, and no summary is
    // written.
    world.bootstrap.expectedProfileId = "another-profile";
    world.output->failureAtStop = std::make_exception_ptr(std::runtime_error("Program output device was lost."));
    EXPECT_EQ(failureOf([&] { world.run(); }), "AV receiver packet does not bind the authorized source context.");
    EXPECT_EQ(world.errors,
              std::vector<std::string>{
                  "AV receiver also observed a program audio failure: Program output device was lost.\n"});
    EXPECT_TRUE(world.lines.empty());
}

}  // namespace
}  // namespace vexlor::xs
