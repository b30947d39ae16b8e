#include "avlink/av_capture_handoff.h"

#include <gtest/gtest.h>

#include "avlink/av_packet_sender.h"
#include "platform/sim/manual_clock.h"
#include "scripted_av_world.h"
#include "support/failure.h"

namespace vexlor::xs {
namespace {

using test::failureOf;

constexpr const char* residenceMessage = "AV publisher source exceeded its 100 ms residence bound.";
constexpr const char* audioQueueMessage = "AV publisher captured audio queue exceeded 100 ms.";
constexpr const char* videoQueueMessage = "AV publisher captured video queue exceeded its bound.";

// The origin lies 100 ms before the clock's start, as a publisher fixes it.
struct HandoffWorld {
    ManualClock clock;
    std::uint64_t origin100ns = static_cast<std::uint64_t>(clock.steadyNs() / 100) - 1'000'000;
    AvCaptureHandoff handoff{origin100ns, clock};

    std::uint64_t nowNs() const { return static_cast<std::uint64_t>(clock.steadyNs()) - origin100ns * 100; }
};

CapturedProgramVideo frameAt(std::uint64_t timeNs, std::size_t bytes = 16) {
    return {timeNs, 4, 1, LargeBuffer<std::uint8_t>(bytes)};
}

CapturedProgramAudio audioAt(std::uint64_t timeNs, std::uint32_t frames) {
    return {timeNs, 0, frames, std::vector<float>(std::size_t{frames} * 2)};
}

TEST(AvCaptureHandoff, AdmitsOnlyMediaThatIsNeitherInTheFutureNorAHundredMillisecondsOld) {
    struct Case {
        const char* name;
        std::int64_t ageNs;
        const char* expected;
    };
    // Ages on both sides of the 100,000,000 ns bound, plus one nanosecond in the future, which
    // must also be refused.
    const Case cases[] = {{"just arrived", 0, "no failure"},
                          {"99,999,999 ns old", 99'999'999, "no failure"},
                          {"100,000,000 ns old", 100'000'000, residenceMessage},
                          {"1 ns in the future", -1, residenceMessage}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandoffWorld video;
        // A negative age wraps in unsigned arithmetic, so an age of -1 gives nowNs + 1.
        const std::uint64_t timeNs = video.nowNs() - static_cast<std::uint64_t>(c.ageNs);
        EXPECT_EQ(failureOf([&] { video.handoff.pushVideo(frameAt(timeNs)); }), c.expected);
        // Audio gets a fresh world so that a video failure cannot affect its queue.
        HandoffWorld audio;
        EXPECT_EQ(failureOf([&] { audio.handoff.pushAudio(audioAt(timeNs, 480)); }), c.expected);
    }
}

TEST(AvCaptureHandoff, QueuesAreBoundedInCountBytesAndFrames) {
    HandoffWorld world;
    const std::uint64_t nowNs = world.nowNs();
    // Six frames fit, and a seventh is refused even at one byte, so the count is capped at six.
    for (int frame = 0; frame < 6; ++frame) {
        world.handoff.pushVideo(frameAt(nowNs));
    }
    EXPECT_EQ(failureOf([&] { world.handoff.pushVideo(frameAt(nowNs, 1)); }), videoQueueMessage);

    HandoffWorld bytes;
    // Together these two frames fill the byte bound exactly (kMaxVideoBytes - 8 + 8), so one more
    // byte goes over it.
    bytes.handoff.pushVideo(frameAt(nowNs, AvCaptureHandoff::kMaxVideoBytes - 8));
    bytes.handoff.pushVideo(frameAt(nowNs, 8));
    EXPECT_EQ(failureOf([&] { bytes.handoff.pushVideo(frameAt(nowNs, 1)); }), videoQueueMessage);

    HandoffWorld audio;
    // 4,000 + 801 frames is refused but 4,000 + 800 is accepted, so the audio queue holds at most
    // 4,800 frames.
    audio.handoff.pushAudio(audioAt(nowNs, 4'000));
    EXPECT_EQ(failureOf([&] { audio.handoff.pushAudio(audioAt(nowNs, 801)); }), audioQueueMessage);
    audio.handoff.pushAudio(audioAt(nowNs, 800));
    // Once the queue is at 4,800 frames, even a zero-frame record is refused.
    EXPECT_EQ(failureOf([&] { audio.handoff.pushAudio(audioAt(nowNs, 0)); }), audioQueueMessage);
    // Taking a record makes room for exactly its frames.
    ASSERT_TRUE(audio.handoff.takeAudio());
    // Taking the 4,000-frame record leaves 800, so another 4,000 brings the queue back to exactly
    // 4,800.
    audio.handoff.pushAudio(audioAt(nowNs, 4'000));

    HandoffWorld count;
    // 128 one-frame records are accepted and the 129th is refused, a count bound that is separate
    // from the frame bound.
    for (int packet = 0; packet < 128; ++packet) {
        count.handoff.pushAudio(audioAt(nowNs, 1));
    }
    EXPECT_EQ(failureOf([&] { count.handoff.pushAudio(audioAt(nowNs, 1)); }), audioQueueMessage);
}

TEST(AvCaptureHandoff, TakesTheOldestFrameOnlyOnceItWasCapturedByTheDeadline) {
    HandoffWorld world;
    const std::uint64_t nowNs = world.nowNs();
    world.handoff.pushVideo(frameAt(nowNs - 20));
    world.handoff.pushVideo(frameAt(nowNs - 10));
    // A frame is taken only once its source time is at or before the deadline: -20 is one
    // nanosecond too late for -21.
    EXPECT_FALSE(world.handoff.takeVideoCapturedBy(nowNs - 21));
    EXPECT_EQ(world.handoff.takeVideoCapturedBy(nowNs - 20)->sourceTimeNs, nowNs - 20);
    // The second frame, captured at -10, is still queued and is too late for the deadline -11.
    EXPECT_FALSE(world.handoff.takeVideoCapturedBy(nowNs - 11));
    EXPECT_EQ(world.handoff.takeVideoCapturedBy(nowNs)->sourceTimeNs, nowNs - 10);
}

TEST(AvCaptureHandoff, ResidenceOfQueuedMediaIsCheckedAsTimePasses) {
    HandoffWorld world;
    world.handoff.pushAudio(audioAt(world.nowNs(), 480));
    // Queued media ages with the clock: 99,999,999 ns passes and one more nanosecond trips the
    // same 100 ms bound used on admission.
    world.clock.advanceNs(99'999'999);
    EXPECT_EQ(failureOf([&] { world.handoff.checkQueueResidence(); }), "no failure");
    world.clock.advanceNs(1);
    EXPECT_EQ(failureOf([&] { world.handoff.checkQueueResidence(); }), residenceMessage);
}

TEST(AvCaptureHandoff, AfterStopAndClearEveryPushIsDroppedWhateverItsAge) {
    HandoffWorld world;
    world.handoff.pushVideo(frameAt(world.nowNs()));
    world.handoff.pushAudio(audioAt(world.nowNs(), 480));
    world.handoff.stopAndClear();
    EXPECT_FALSE(world.handoff.hasVideo());
    EXPECT_FALSE(world.handoff.hasAudio());
    // After stopAndClear a push is silently dropped, even one at time 0, which is far older than
    // the bound.
    EXPECT_EQ(failureOf([&] { world.handoff.pushVideo(frameAt(0)); }), "no failure");
    EXPECT_EQ(failureOf([&] { world.handoff.pushAudio(audioAt(0, 0)); }), "no failure");
    EXPECT_FALSE(world.handoff.hasVideo());
    EXPECT_FALSE(world.handoff.hasAudio());
}

TEST(AvCaptureHandoff, AWaitEndsAtItsDeadlineOrAtOnceWhenARecordIsQueued) {
    HandoffWorld world;
    const std::int64_t startNs = world.clock.steadyNs();
    // With nothing queued, waitUntil moves the manual clock all the way to the deadline.
    world.handoff.waitUntil(startNs + 10'000'000);
    EXPECT_EQ(world.clock.steadyNs(), startNs + 10'000'000);
    world.handoff.pushAudio(audioAt(world.nowNs(), 480));
    // A queued record makes the wait return at once, so the clock stays where it was.
    world.handoff.waitUntil(world.clock.steadyNs() + 10'000'000);
    EXPECT_EQ(world.clock.steadyNs(), startNs + 10'000'000);
}

// The sender: numbering, and the deadline its writes run under.
struct SenderWorld {
    test::ScriptedClock clock;
    // Uses the same 100 ms-before-start origin as HandoffWorld, here taken from the scripted
    // clock's fixed start.
    std::uint64_t origin100ns = static_cast<std::uint64_t>(test::ScriptedClock::kStartNs / 100) - 1'000'000;
    AvPublisherTarget target;
    test::ScriptedCapture<CapturedProgramVideo> video;
    // The capture's frames are discarded; the sender only needs its control, which is why this
    // member comes before sender.
    std::unique_ptr<AvCaptureControl> videoControl = video.start([](CapturedProgramVideo) {});
    AvioControl control{clock};
    std::vector<std::uint8_t> wire;
    test::RecordingWriter writer{wire};
    AvPacketSender sender{target, origin100ns, clock, control, writer, *videoControl};

    SenderWorld() {
        target.profileId = "studio";
        target.sourceGeneration[0] = 0x5A;
        // Expiry and authority both end an hour after the start, far enough away that they never
        // bound the writes in these tests unless a case moves them.
        target.expiresAtEpochMs = test::ScriptedClock::kStartUtcMs + 3'600'000;
        target.authorityDeadlineNs = test::ScriptedClock::kStartNs + 3'600'000'000'000;
    }
    std::uint64_t nowNs() const { return static_cast<std::uint64_t>(clock.nowNs()) - origin100ns * 100; }
};

// Describes 10 ms of 48 kHz stereo: 480 frames lasting 10,000,000 ns, with a payload of 8 bytes
// per frame.
AvPacket audioPacket(std::uint64_t timeNs, std::uint64_t position) {
    AvPacket packet;
    packet.mediaKind = avMediaAudio;
    packet.captureTimeNs = timeNs;
    packet.presentationTimeNs = timeNs;
    packet.durationNs = 10'000'000;
    packet.sampleRate = 48'000;
    packet.channels = 2;
    packet.frameCount = 480;
    packet.samplePosition = position;
    packet.payload.resize(480 * 8);
    return packet;
}

TEST(AvPacketSender, NumbersPacketsFromOneAndStampsTheSource) {
    SenderWorld world;
    // Positions 0, 480 and 960 produce three consecutive packets.
    for (std::uint64_t position = 0; position < 3 * 480; position += 480) {
        AvPacket packet = audioPacket(world.nowNs(), position);
        world.sender.send(packet, world.nowNs(), false);
    }
    const std::vector<AvPacket> packets = test::packetsOf(world.wire);
    ASSERT_EQ(packets.size(), 3u);
    for (std::size_t index = 0; index < packets.size(); ++index) {
        // Sequence numbers start at 1, not 0.
        EXPECT_EQ(packets[index].sequence, index + 1);
        EXPECT_EQ(packets[index].profileId, "studio");
        EXPECT_EQ(packets[index].sourceGeneration[0], 0x5A);
    }
}

TEST(AvPacketSender, AWriteRunsUntilItsMediaIs100msOldOrTheAuthorityEndsIfThatIsEarlier) {
    struct Case {
        const char* name;
        std::int64_t authorityAfterReferenceNs;  // from the reference time
        std::int64_t expectedDeadlineAfterReferenceNs;
    };
    // The deadline is the earlier of 100 ms of media age and the authority end: one hour loses to
    // 100 ms, while 60 ms beats it.
    const Case cases[] = {{"media age bounds the write", 3'600'000'000'000, 100'000'000},
                          {"authority bounds the write", 60'000'000, 60'000'000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SenderWorld world;
        // The reference is 30 ms old when the packet leaves.
        const std::uint64_t referenceNs = world.nowNs();
        world.clock.advanceNs(30'000'000);
        // The steady time at which the reference was captured, 30 ms before the send.
        const std::int64_t referenceSteadyNs = world.clock.nowNs() - 30'000'000;
        world.target.authorityDeadlineNs = referenceSteadyNs + c.authorityAfterReferenceNs;
        // Each write step jumps the clock one second and polls, so the first poll finds the
        // deadline already passed and throws.
        world.writer.duringWrite = [&] {
            world.clock.advanceNs(1'000'000'000);
            world.control.poll();
        };
        AvPacket packet = audioPacket(referenceNs, 0);
        try {
            world.sender.send(packet, referenceNs, false);
            ADD_FAILURE() << "the write outlived its deadline";
        } catch (const AvioDeadlineExceeded& expired) {
            EXPECT_TRUE(expired.outer());
            // For example, an authority 60 ms after the reference gives a deadline of
            // referenceSteadyNs + 60,000,000.
            EXPECT_EQ(expired.deadline(),
                      static_cast<std::uint64_t>(referenceSteadyNs + c.expectedDeadlineAfterReferenceNs));
        }
    }
}

TEST(AvPacketSender, MediaThatTurns100msOldDuringTheWriteFailsTheSend) {
    SenderWorld world;
    const std::uint64_t referenceNs = world.nowNs();
    world.clock.advanceNs(40'000'000);
    // The media is 40 ms old at the send, and two 30 ms writes bring it to exactly 100 ms, which
    // fails.
    world.writer.duringWrite = [&] { world.clock.advanceNs(30'000'000); };  // header and payload: 60 ms
    AvPacket packet = audioPacket(referenceNs, 0);
    EXPECT_EQ(failureOf([&] { world.sender.send(packet, referenceNs, false); }),
              "Owned AVIO operation exceeded its deadline.");
}

}  // namespace
}  // namespace vexlor::xs
