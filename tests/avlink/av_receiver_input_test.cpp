/*
 * Exercises the receiver input, which reads encoded AV packets from a byte stream, checks each
 * against the bootstrap, hands audio to the program output and queues video for the caller.
 * InputWorld builds a bootstrap that matches test::basePacket and scripts reads, each with a delay
 * on a ManualClock, for a ScriptedReader. It then runs the input until it drains, popping video
 * unless asked not to. The Outcome records the failure text, whether the authority expired, the
 * audio count and the popped video sequences. Cases cover a stream ending before the authority,
 * the window for completing a partial packet, source binding, queue bounds, expiry and
 * cancellation, and an output refusal.
 */
#include "avlink/av_receiver_input.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "scripted_av_receiver.h"
#include "support/failure.h"
#include "wire/wire_test_packets.h"

namespace vexlor::xs {
namespace {

using test::ScriptedReader;
using Step = ScriptedReader::Step;

constexpr std::int64_t kMs = 1'000'000;

// Packets are encoded and joined in order into one continuous stream, so tests can cut reads at
// any byte, including inside a packet.
std::vector<std::uint8_t> bytesOf(const std::vector<AvPacket>& packets) {
    std::vector<std::uint8_t> bytes;
    for (const AvPacket& packet : packets) {
        const std::vector<std::uint8_t> encoded = encodeAvPacket(packet);
        bytes.insert(bytes.end(), encoded.begin(), encoded.end());
    }
    return bytes;
}

// Half-open range [begin, end) of the stream, used to split it into reads.
std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& bytes, std::size_t begin, std::size_t end) {
    return {bytes.begin() + static_cast<std::ptrdiff_t>(begin), bytes.begin() + static_cast<std::ptrdiff_t>(end)};
}

// One input reading a scripted stream with a clock the reads move.
struct InputWorld {
    ManualClock clock;
    // Shared with the output so a test can set a refusal on the script after the world is built.
    std::shared_ptr<test::OutputScript> outputScript = std::make_shared<test::OutputScript>();
    test::ScriptedOutput output{outputScript};
    AvReceiverBootstrap bootstrap;
    AvReceiverServices services;
    // Moved into the reader when the input opens it, so every step must be scripted before run.
    std::deque<Step> steps;
    // Passed to the reader; the expiry test sets it to the authority deadline so the read after
    // the scripted bytes blocks until then.
    std::optional<std::int64_t> blockedUntilNs;

    // The bootstrap takes its profile and generation from basePacket(1), so scripted packets bind
    // by default; 25/1 fps and a one-hour authority on both clocks.
    InputWorld() {
        const AvPacket reference = test::basePacket(1);
        bootstrap.inputUrl = "tcp://127.0.0.1:9?listen=1";
        bootstrap.expectedProfileId = reference.profileId;
        bootstrap.expectedGeneration = reference.sourceGeneration;
        bootstrap.expectedWidth = 1920;
        bootstrap.expectedHeight = 1080;
        bootstrap.expectedFpsNumerator = 25;
        bootstrap.expectedFpsDenominator = 1;
        bootstrap.expiresAtEpochMs = static_cast<std::uint64_t>(clock.utcMs()) + 3'600'000;
        bootstrap.authorityDeadlineNs = clock.steadyNs() + 3'600'000 * kMs;
        services.clock = &clock;
        // The URL is ignored, and the scripted steps and the blocking point go to the reader the
        // input opens.
        services.openReader = [this](const std::string&, std::shared_ptr<AvioControl> control) {
            return std::make_unique<ScriptedReader>(clock, std::move(control), std::move(steps), blockedUntilNs);
        };
    }
    // afterNs is how long the clock moves before this read returns its bytes.
    void read(std::vector<std::uint8_t> bytes, std::int64_t afterNs = 0) {
        steps.push_back({afterNs, std::move(bytes)});
    }
    // A step with no bytes ends the stream.
    void end() { steps.push_back({0, {}}); }

    // Runs the input until it has ended (or `whileRunning` has done its part), then takes its queue.
    struct Outcome {
        std::string failure = "no failure";
        bool expired = false;
        std::uint64_t audioPackets = 0;
        std::vector<std::uint64_t> videoSequences;
    };
    // takeVideo false leaves the queue to fill, as a main thread that has fallen behind does.
    Outcome run(const std::function<void(AvReceiverInput&)>& whileRunning = {}, bool takeVideo = true) {
        Outcome outcome;
        // The input runs from construction, so whileRunning acts on a live input.
        AvReceiverInput input(bootstrap, output, services);
        if (whileRunning) {
            whileRunning(input);
        }
        // The input's failure surfaces as an exception from the calls in this loop, and failureOf
        // turns it into its message.
        outcome.failure = test::failureOf([&] {
            // A wall-clock cap of 10 s, so a hang ends the test instead of blocking it.
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!input.drained() && std::chrono::steady_clock::now() < giveUp) {
                while (takeVideo) {
                    std::optional<QueuedAvVideo> video = input.popVideo();
                    if (!video) {
                        break;
                    }
                    outcome.videoSequences.push_back(video->packet.sequence);
                }
                // Yields to the input thread between polls.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        // Runs after both a normal drain and a failure, so expired and the audio count are read
        // from a stopped input.
        input.stop();
        outcome.expired = input.expired();
        outcome.audioPackets = input.audioPacketCount();
        return outcome;
    }
};

constexpr const char* endedMessage = "AV receiver transport ended before authorized stop or expiry.";
constexpr const char* partialEndMessage = "AV receiver stream ended with a partial packet.";
constexpr const char* bindingMessage = "AV receiver packet does not bind the authorized source context.";
constexpr const char* queueMessage = "AV receiver input queue exceeded its bound.";

// Ending exactly at a packet boundary still fails because the authority has not ended; the audio
// packet before the end has already reached the output. Dropping the last byte instead leaves a
// partial packet, which has its own message.
TEST(AvReceiverInput, AStreamMustNotEndBeforeTheAuthorityWhereverItEnds) {
    const std::vector<std::uint8_t> stream = bytesOf({test::audioPacket(1, 0), test::videoPacket(2, 40 * kMs, 0)});
    InputWorld atBoundary;
    atBoundary.read(stream);
    atBoundary.end();
    const InputWorld::Outcome boundary = atBoundary.run();
    EXPECT_EQ(boundary.failure, endedMessage);
    EXPECT_EQ(boundary.audioPackets, 1u);

    InputWorld inside;
    inside.read(slice(stream, 0, stream.size() - 1));
    inside.end();
    EXPECT_EQ(inside.run().failure, partialEndMessage);
}

TEST(AvReceiverInput, APartialPacketHas100msFromTheReadThatLeftItIncomplete) {
    const std::vector<std::uint8_t> stream =
        bytesOf({test::videoPacket(1, 40 * kMs, 0), test::videoPacket(2, 80 * kMs, 40 * kMs)});
    // Taken as the end of the first packet; the reads below end there or beyond it.
    const std::size_t first = stream.size() / 2;
    struct Case {
        const char* name;
        std::vector<std::pair<std::size_t, std::int64_t>> reads;  // end of each read, and the time before it
        const char* expected;
    };
    // Delays add up from the first read that leaves the packet incomplete: 0 + 40 + 59 = 99 ms
    // completes it, while 0 + 40 + 60 = 100 ms hits the read's deadline first. In the third case
    // the first packet completes at 60 ms, and the second, left incomplete by that read, gets a
    // new window, so 60 ms more is within it, although 120 ms have passed since the start.
    const Case cases[] = {
        {"completed within 100 ms over several reads", {{100, 0}, {200, 40 * kMs}, {first, 59 * kMs}}, endedMessage},
        // The owner deadline of the read ends it first.
        {"still incomplete at 100 ms",
         {{100, 0}, {200, 40 * kMs}, {first, 60 * kMs}},
         "Owned AVIO operation exceeded its deadline."},
        // Completing the first packet restarts the window for the second.
        {"restarted by a completed packet",
         {{100, 0}, {first + 100, 60 * kMs}, {stream.size(), 60 * kMs}},
         endedMessage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InputWorld world;
        std::size_t offset = 0;
        for (const auto& [end, afterNs] : c.reads) {
            world.read(slice(stream, offset, end), afterNs);
            offset = end;
        }
        // An end step is added only when the reads stop at a packet boundary, which each case here
        // does.
        if (offset == stream.size() || offset == first) {
            world.end();
        }
        EXPECT_EQ(world.run().failure, c.expected);
    }
}

// A video packet at another frame rate breaks the binding even after a valid audio packet, while
// audio carries no shape and passes alone. A profile or generation mismatch breaks it for audio
// too.
TEST(AvReceiverInput, EveryPacketMustBindTheAuthorizedSourceAndOnlyVideoIsTestedForShape) {
    AvPacket otherRate = test::videoPacket(2, 40 * kMs, 0);
    otherRate.fpsNumerator = 50;
    // 20 ms matches the 50 fps numerator, so only the rate differs from the bootstrap.
    otherRate.durationNs = 20'000'000;
    AvPacket otherProfile = test::audioPacket(2, 480);
    otherProfile.profileId = "program-other";
    AvPacket otherGeneration = test::audioPacket(1, 0);
    // A single flipped bit in the generation is enough to refuse the packet.
    otherGeneration.sourceGeneration[0] ^= 1;
    struct Case {
        const char* name;
        std::vector<AvPacket> packets;
        const char* expected;
    };
    const Case cases[] = {
        {"audio has no shape to test", {test::audioPacket(1, 0)}, endedMessage},
        {"another frame rate", {test::audioPacket(1, 0), otherRate}, bindingMessage},
        {"another profile", {otherProfile}, bindingMessage},
        {"another generation", {otherGeneration}, bindingMessage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InputWorld world;
        world.read(bytesOf(c.packets));
        world.end();
        EXPECT_EQ(world.run().failure, c.expected);
    }
}

// Nothing is popped (takeVideo false). 129 packets of 16 bytes exceed the 128-packet count. Two
// packets whose payloads sum to 8,388,609 bytes, one over 8 MiB, exceed the byte bound.
TEST(AvReceiverInput, TheVideoQueueHoldsAtMost128PacketsAnd8MiB) {
    std::vector<AvPacket> packets;
    for (std::uint64_t sequence = 1; sequence <= 129; ++sequence) {
        packets.push_back(test::videoPacket(sequence, sequence * 40 * kMs, (sequence - 1) * 40 * kMs, 16));
    }
    InputWorld count;
    count.read(bytesOf(packets));
    count.end();
    EXPECT_EQ(count.run({}, false).failure, queueMessage);

    InputWorld bytes;
    bytes.read(
        bytesOf({test::videoPacket(1, 40 * kMs, 0, 8'388'608 - 100), test::videoPacket(2, 80 * kMs, 40 * kMs, 101)}));
    bytes.end();
    EXPECT_EQ(bytes.run({}, false).failure, queueMessage);
}

TEST(AvReceiverInput, ExpiryDuringABlockedReadIsANormalEndAndCancellationRecordsNothing) {
    InputWorld expiring;
    // Within one read's own budget, so that the authority's end is what stops the read.
    expiring.bootstrap.authorityDeadlineNs = expiring.clock.steadyNs() + 500 * kMs;
    expiring.read(bytesOf({test::audioPacket(1, 0)}));
    // The read after the audio packet blocks until the authority deadline, so expiry happens
    // during a blocked read.
    expiring.blockedUntilNs = expiring.bootstrap.authorityDeadlineNs;
    const InputWorld::Outcome expired = expiring.run();
    // Expiry is a normal end: no failure, expired set, and the audio packet read before it
    // counted.
    EXPECT_EQ(expired.failure, "no failure");
    EXPECT_TRUE(expired.expired);
    EXPECT_EQ(expired.audioPackets, 1u);

    InputWorld cancelling;
    cancelling.read(bytesOf({test::audioPacket(1, 0)}));
    // Cancelling 20 ms into the run ends it without a failure and without marking it expired.
    const InputWorld::Outcome cancelled = cancelling.run([](AvReceiverInput& input) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        input.cancel();
    });
    EXPECT_EQ(cancelled.failure, "no failure");
    EXPECT_FALSE(cancelled.expired);
}

TEST(AvReceiverInput, AnAudioPacketTheOutputRefusesEndsTheInputWithTheOutputsFailure) {
    InputWorld world;
    // The refusal's message must come back unchanged as the input's failure.
    world.outputScript->refusal = std::make_exception_ptr(std::runtime_error("Program output sample position gap."));
    world.read(bytesOf({test::audioPacket(1, 0)}));
    EXPECT_EQ(world.run().failure, "Program output sample position gap.");
}

}  // namespace
}  // namespace vexlor::xs
