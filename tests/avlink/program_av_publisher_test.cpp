/*
 * Tests publishProgramAv, which publishes captured program audio and video as packets until a STOP
 * line arrives on the control pipe, then writes a line with its counts. PublisherWorld schedules
 * capture events on a ScriptedClock in ms after the start, records every byte handed to the writer
 * and every line written, and decodes the bytes back into packets. Tests check stopping before and
 * during startup, repetition of a still frame on the cadence, when the publishing line is written,
 * two frames in one interval, NTSC duration remainders via AvPresentationCadence, and how a
 * failure combines its primary cause with cleanup errors.
 */
#include "avlink/program_av_publisher.h"

#include <gtest/gtest.h>

#include <numeric>

#include "avlink/av_presentation_cadence.h"
#include "scripted_av_world.h"
#include "support/failure.h"

namespace vexlor::xs {
namespace {

using test::failureOf;
using test::ScriptedClock;

constexpr std::int64_t kMs = 1'000'000;
// The stop line when nothing was published: all four counts are zero.
constexpr const char* zeroEndLine =
    "{\"event\":\"program-av-stopped\",\"audioPackets\":0,\"videoPackets\":0,\"capturedFrames\":0,"
    "\"repeatedFrames\":0}\n";
constexpr const char* publishingLine = "{\"event\":\"program-av-publishing\"}\n";

// A publish-av run in a scripted world: instants are given in ms after the run starts; media times are
// nanoseconds since the common origin, 100 ms before the start.
struct PublisherWorld {
    ScriptedClock clock;
    ScriptedControlPipeEnd pipeEnd;
    // Reads the lines sent through pipeEnd, timed by the scripted clock.
    ParentControlPipe pipe{pipeEnd, clock};
    test::ScriptedCapture<CapturedProgramVideo> video;
    test::ScriptedCapture<CapturedProgramAudio> audio;
    AvPublisherTarget target;
    std::vector<std::uint8_t> wire;
    // Counts openWriter calls, so a test can show no transport was opened.
    int writersOpened = 0;
    std::vector<std::string> lines;
    std::vector<std::size_t> packetsAtLine;  // bytes on the wire when each line was written
    // Sample position of the next scripted audio packet, advancing 480 per packet.
    std::uint64_t nextAudioPosition = 0;

    // Capture and output are both 128x64, so no scaling is involved. The last generation byte is
    // set so the generation is not all zero. Bitrate at 25/1 is 128 × 64 × 4 × 25 = 819,200. The
    // authority lasts one hour on both clocks (3,600,000,000,000 ns).
    PublisherWorld(std::uint32_t fpsNumerator = 25, std::uint32_t fpsDenominator = 1) {
        target.outputUrl = "tcp://127.0.0.1:9";
        target.profileId = "studio";
        target.sourceGeneration[15] = 1;
        target.windowsDeviceName = "screen";
        target.monitorDevicePath = "output:screen";
        target.captureWidth = target.width = 128;
        target.captureHeight = target.height = 64;
        target.fpsNumerator = fpsNumerator;
        target.fpsDenominator = fpsDenominator;
        target.bitrateBps = 128ULL * 64 * 4 * fpsNumerator / fpsDenominator;
        target.audioEndpointId = "xs_sink_a";
        target.renderLoopback = true;
        target.expiresAtEpochMs = ScriptedClock::kStartUtcMs + 3'600'000;
        target.authorityDeadlineNs = ScriptedClock::kStartNs + 3'600'000'000'000;
    }

    // For example steadyAt(25) is kStartNs + 25,000,000.
    static std::int64_t steadyAt(double ms) { return ScriptedClock::kStartNs + static_cast<std::int64_t>(ms * kMs); }
    // Media times start 100 ms before the run, so mediaAt(25) is 125,000,000 ns.
    static std::uint64_t mediaAt(double ms) { return static_cast<std::uint64_t>(100 * kMs + ms * kMs); }

    void at(double ms, std::function<void()> action) { clock.at(steadyAt(ms), std::move(action)); }
    void stopAt(double ms) {
        at(ms, [this] { pipeEnd.send("STOP\n"); });
    }
    // The usual start: audio runs at 5 ms and then delivers one 10 ms packet every 10 ms; video runs at
    // 20 ms.
    void startBoth() {
        at(5, [this] { audio.running = true; });
        audioEvery10msFrom(15);
        at(20, [this] { video.running = true; });
    }
    // Each delivery schedules the next one 10 ms later, with no end. Its media time is 10 ms
    // before the delivery instant, so a packet covers the preceding 10 ms. It carries 960 floats
    // for 480 frames, counting up from the position so packets differ.
    void audioEvery10msFrom(double ms) {
        at(ms, [this, ms] {
            std::vector<float> samples(960);
            std::iota(samples.begin(), samples.end(), static_cast<float>(nextAudioPosition));
            audio.deliver({mediaAt(ms - 10), nextAudioPosition, 480, std::move(samples)});
            nextAudioPosition += 480;
            audioEvery10msFrom(ms + 10);
        });
    }
    // A frame read at `ms` (its time) and handed over at once.
    void frameAt(double ms, std::uint16_t luma = 512) {
        at(ms, [this, ms, luma] {
            // Four bytes per pixel: 128 × 64 × 4 = 32,768 bytes, filled as 16,384 little-endian
            // 16-bit values, all equal to luma; 512 gives byte pairs 0x00, 0x02.
            LargeBuffer<std::uint8_t> planes(std::size_t{target.width} * target.height * 4);
            for (std::size_t sample = 0; sample < planes.size() / 2; ++sample) {
                planes[2 * sample] = static_cast<std::uint8_t>(luma & 0xFF);
                planes[2 * sample + 1] = static_cast<std::uint8_t>(luma >> 8);
            }
            video.deliver({mediaAt(ms), target.width, target.height, std::move(planes)});
        });
    }

    // Captures are started through the scripted ones, and each written line also records how many
    // packets the wire decodes to at that moment.
    AvPublisherServices services() {
        AvPublisherServices services;
        services.clock = &clock;
        services.openWriter = [this](const std::string&, std::shared_ptr<AvioControl>) {
            ++writersOpened;
            return std::make_unique<test::RecordingWriter>(wire);
        };
        services.startVideo = [this](const AvPublisherTarget&, std::uint64_t, ProgramVideoCapture::Consumer consumer) {
            return video.start(std::move(consumer));
        };
        services.startAudio = [this](const AvPublisherTarget&, std::uint64_t, ProgramAudioCapture::Consumer consumer) {
            return audio.start(std::move(consumer));
        };
        services.writeLine = [this](std::string_view line) {
            lines.emplace_back(line);
            packetsAtLine.push_back(test::packetsOf(wire).size());
        };
        return services;
    }
    // Returns publishProgramAv's exit code; failures leave as exceptions that failureOf catches.
    int run() {
        const AvPublisherServices world = services();
        return publishProgramAv(target, pipe, world);
    }
    // Decodes the whole wire each call and keeps one media kind.
    std::vector<AvPacket> packets(std::uint8_t kind) const {
        std::vector<AvPacket> selected;
        for (AvPacket& packet : test::packetsOf(wire)) {
            if (packet.mediaKind == kind) {
                selected.push_back(std::move(packet));
            }
        }
        return selected;
    }
};

std::string endLine(std::uint64_t audio, std::uint64_t video, std::uint64_t captured, std::uint64_t repeated) {
    return "{\"event\":\"program-av-stopped\",\"audioPackets\":" + std::to_string(audio) +
           ",\"videoPackets\":" + std::to_string(video) + ",\"capturedFrames\":" + std::to_string(captured) +
           ",\"repeatedFrames\":" + std::to_string(repeated) + "}\n";
}

// The STOP is already waiting when the run starts, so it ends before opening a writer or starting
// either capture.
TEST(ProgramAvPublisher, AStopWaitingBeforeTheStartWritesTheZeroLineAndOpensNothing) {
    PublisherWorld world;
    world.pipeEnd.send("STOP\n");
    EXPECT_EQ(world.run(), 0);
    EXPECT_EQ(world.lines, std::vector<std::string>{zeroEndLine});
    EXPECT_EQ(world.writersOpened, 0);
    EXPECT_EQ(world.audio.starts + world.video.starts, 0);
}

// Video never runs, so nothing is sent even though audio arrives; both captures are still stopped
// and the zero line is written.
TEST(ProgramAvPublisher, AStopWhileTheVideoStartsSendsNothingAndEndsNormally) {
    PublisherWorld world;
    world.at(5, [&] { world.audio.running = true; });
    world.audioEvery10msFrom(15);
    world.stopAt(300);
    EXPECT_EQ(world.run(), 0);
    EXPECT_EQ(world.lines, std::vector<std::string>{zeroEndLine});
    EXPECT_TRUE(world.wire.empty());
    EXPECT_TRUE(world.video.stopped);
    EXPECT_TRUE(world.audio.stopped);
}

// A single frame captured at media 125 ms goes out first at 165 ms and then every 40 ms. Every
// copy keeps its capture time and payload, and only the first lacks the repeat flag. Sequence
// numbers run 1, 2, 3… across audio and video together, and audio positions step by 480.
TEST(ProgramAvPublisher, AStillScreenIsRepeatedOnTheCadenceFromItsFirstCaptureTimePlusOneInterval) {
    PublisherWorld world;
    world.startBoth();
    world.frameAt(25);
    world.stopAt(500);
    ASSERT_EQ(world.run(), 0);

    const std::vector<AvPacket> video = world.packets(avMediaVideo);
    ASSERT_GE(video.size(), 10u);
    for (std::size_t index = 0; index < video.size(); ++index) {
        SCOPED_TRACE(index);
        EXPECT_EQ(video[index].presentationTimeNs, PublisherWorld::mediaAt(25) + (index + 1) * 40 * kMs);
        EXPECT_EQ(video[index].durationNs, 40u * kMs);
        EXPECT_EQ(video[index].captureTimeNs, PublisherWorld::mediaAt(25));
        EXPECT_EQ(video[index].flags, index == 0 ? 0 : avFlagRepeatedCapture);
        EXPECT_EQ(video[index].payload, video[0].payload);
    }
    const std::vector<AvPacket> all = test::packetsOf(world.wire);
    for (std::size_t index = 0; index < all.size(); ++index) {
        EXPECT_EQ(all[index].sequence, index + 1);
    }
    const std::vector<AvPacket> audio = world.packets(avMediaAudio);
    for (std::size_t index = 1; index < audio.size(); ++index) {
        EXPECT_EQ(audio[index].samplePosition, audio[index - 1].samplePosition + 480);
    }
    ASSERT_EQ(world.lines.size(), 2u);
    // The end line counts one captured frame and every later video packet as a repeat.
    EXPECT_EQ(world.lines[1], endLine(audio.size(), video.size(), 1, video.size() - 1));
}

// The publishing line is written once, right after the first video packet, which follows earlier
// audio packets: packetsAtLine[0] is the index of that first video packet plus one.
TEST(ProgramAvPublisher, ThePublishingLineFollowsTheFirstPacketOfBothKindsOnce) {
    PublisherWorld world;
    world.startBoth();
    world.frameAt(25);
    world.stopAt(300);
    ASSERT_EQ(world.run(), 0);
    ASSERT_EQ(world.lines.size(), 2u);
    EXPECT_EQ(world.lines[0], publishingLine);
    // Audio leaves first: the line follows the first video packet, which comes at its first deadline.
    const std::vector<AvPacket> all = test::packetsOf(world.wire);
    const std::size_t firstVideo =
        std::find_if(all.begin(), all.end(), [](const AvPacket& p) { return p.mediaKind == avMediaVideo; }) -
        all.begin();
    EXPECT_EQ(world.packetsAtLine[0], firstVideo + 1);
    EXPECT_EQ(all[0].mediaKind, avMediaAudio);
}

// Frames at 25 and 30 ms fall in one 40 ms interval, yet both are sent, at consecutive deadlines,
// and the third packet repeats the second; the different luma values make the payloads differ.
TEST(ProgramAvPublisher, TwoFramesInOneIntervalLeaveAtConsecutiveDeadlines) {
    PublisherWorld world;
    world.startBoth();
    world.frameAt(25, 300);
    world.frameAt(30, 700);
    world.stopAt(200);
    ASSERT_EQ(world.run(), 0);
    const std::vector<AvPacket> video = world.packets(avMediaVideo);
    ASSERT_GE(video.size(), 3u);
    EXPECT_EQ(video[0].captureTimeNs, PublisherWorld::mediaAt(25));
    EXPECT_EQ(video[1].captureTimeNs, PublisherWorld::mediaAt(30));
    EXPECT_EQ(video[1].flags, 0);
    EXPECT_NE(video[1].payload, video[0].payload);
    EXPECT_EQ(video[2].flags, avFlagRepeatedCapture);
    EXPECT_EQ(video[2].payload, video[1].payload);
}

// At 30000/1001 an interval is 1,001,000,000,000 / 30,000 ns, a quotient of 33,366,666 with 2/3 ns
// left over. The remainder adds up to one extra ns on two of every three packets: 666, 667, 667
// repeating. So 30,000 packets total exactly 1,001 s.
TEST(ProgramAvPublisher, NtscDurationsCarryTheirRemainderSoThatEveryThirtyThousandSpanExactly1001s) {
    AvPresentationCadence cadence(30'000, 1'001);
    EXPECT_EQ(cadence.intervalQuotientNs(), 33'366'666u);
    std::uint64_t totalNs = 0;
    std::vector<std::uint64_t> first;
    for (int packet = 0; packet < 30'000; ++packet) {
        const std::uint64_t durationNs = cadence.nextDurationNs();
        totalNs += durationNs;
        if (packet < 6) {
            first.push_back(durationNs);
        }
    }
    EXPECT_EQ(first,
              (std::vector<std::uint64_t>{33'366'666, 33'366'667, 33'366'667, 33'366'666, 33'366'667, 33'366'667}));
    EXPECT_EQ(totalNs, 1'001'000'000'000u);

    // The packets carry the same durations, and each presentation follows the one before by its duration.
    PublisherWorld world(30'000, 1'001);
    world.startBoth();
    world.frameAt(25);
    world.stopAt(300);
    ASSERT_EQ(world.run(), 0);
    const std::vector<AvPacket> video = world.packets(avMediaVideo);
    ASSERT_GE(video.size(), 6u);
    // The first presentation is the capture time plus one interval, as in the still-screen test.
    EXPECT_EQ(video[0].presentationTimeNs, PublisherWorld::mediaAt(25) + 33'366'666);
    for (std::size_t index = 0; index < 6; ++index) {
        EXPECT_EQ(video[index].durationNs, first[index]);
        if (index > 0) {
            EXPECT_EQ(video[index].presentationTimeNs,
                      video[index - 1].presentationTimeNs + video[index - 1].durationNs);
        }
    }
}

// A failure reads "AV publisher failed: primary=<cause>; cleanup=" followed by "<stage> stop:
// <message>; " for each stop that reported the failure, or nothing. Cases: audio fails after
// publishing starts, video fails during startup, no packet arrives before the startup deadline,
// audio delivers one packet and then stalls, and the steady authority deadline passes at 400 ms.
TEST(ProgramAvPublisher, FailuresEndTheRunWithThePrimaryAndTheCleanupThatSawThem) {
    struct Case {
        const char* name;
        std::function<void(PublisherWorld&)> script;
        std::string expected;
    };
    const std::string audioFailure = "Program capture endpoint stopped delivering.";
    const std::string monitorFailure = "Selected WGC monitor is not active.";
    const Case cases[] = {
        {"audio fails after the start",
         [&](PublisherWorld& world) {
             world.startBoth();
             world.frameAt(25);
             world.at(200, [&world, audioFailure] { world.audio.failWith(audioFailure); });
         },
         "AV publisher failed: primary=" + audioFailure + "; cleanup=audio stop: " + audioFailure + "; "},
        {"the monitor cannot be selected",
         [&](PublisherWorld& world) {
             world.at(5, [&world] { world.audio.running = true; });
             world.audioEvery10msFrom(15);
             world.at(30, [&world, monitorFailure] { world.video.failWith(monitorFailure); });
         },
         "AV publisher failed: primary=" + monitorFailure + "; cleanup=video stop: " + monitorFailure + "; "},
        {"both captures run but nothing arrives",
         [&](PublisherWorld& world) {
             world.at(5, [&world] { world.audio.running = true; });
             world.at(20, [&world] { world.video.running = true; });
         },
         "AV publisher failed: primary=AV publisher required first audio/video packet exceeded its startup "
         "deadline.; cleanup="},
        {"audio stops advancing",
         [&](PublisherWorld& world) {
             world.at(5, [&world] { world.audio.running = true; });
             world.at(20, [&world] { world.video.running = true; });
             world.frameAt(25);
             world.at(30, [&world] {
                 world.audio.deliver({PublisherWorld::mediaAt(20), 0, 480, std::vector<float>(960)});
             });
         },
         "AV publisher failed: primary=AV publisher required audio source stopped advancing.; cleanup="},
        {"the authority expires",
         [&](PublisherWorld& world) {
             world.target.authorityDeadlineNs = PublisherWorld::steadyAt(400);
             world.startBoth();
             world.frameAt(25);
         },
         "AV publisher failed: primary=AV publisher authority expired.; cleanup="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PublisherWorld world;
        c.script(world);
        // A stop well after every scripted failure, so each case ends by failing and not by the
        // stop.
        world.stopAt(10'000);
        EXPECT_EQ(failureOf([&] { world.run(); }), c.expected);
        // Audio capture is stopped on every failure path, including failures during startup.
        EXPECT_TRUE(world.audio.stopped);
        // A failed run writes no stop line; the only line is the publishing line, present once
        // video was sent.
        EXPECT_EQ(world.lines.size(), world.packets(avMediaVideo).empty() ? 0u : 1u);
    }
}

}  // namespace
}  // namespace vexlor::xs
