/*
 * Tests AvPacketAssembler, which takes an encoded AV stream in pushed byte chunks, buffers any
 * partial packet, and returns the packets that each push completes. Each completed packet is
 * checked against the ones before it. The continuity table runs every stream once as a single
 * 65,536-byte push and once in 97-byte pushes. This way each failing case covers both a failure
 * that discards a whole push and one that comes after earlier pushes already returned packets.
 * Other tests cover byte-at-a-time input, a damaged header, the per-push byte bound, and a failure
 * that keeps repeating.
 */
#include "wire/av_assembler.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "wire/wire_test_packets.h"

namespace vexlor::xs {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::audioPacket;
using test::videoPacket;

// One frame at 25 fps: 1,000,000,000 / 25 = 40,000,000 ns.
constexpr std::uint64_t frameNs = 40'000'000;

// Concatenates the encoded packets in order into one byte stream.
Bytes encodeAll(const std::vector<AvPacket>& packets) {
    Bytes stream;
    for (const AvPacket& packet : packets) {
        const Bytes bytes = encodeAvPacket(packet);
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    return stream;
}

struct Outcome {
    std::size_t accepted = 0;
    std::string failure;  // empty when the whole stream passed
};

// Pushes the stream in chunks, counting packets until the first failure.
Outcome assemble(const Bytes& stream, std::size_t chunkBytes) {
    AvPacketAssembler assembler;
    Outcome outcome;
    try {
        // The last chunk is cut short: a 250-byte stream in 97-byte pushes goes 97, 97, 56.
        for (std::size_t at = 0; at < stream.size(); at += chunkBytes) {
            const std::size_t size = std::min(chunkBytes, stream.size() - at);
            outcome.accepted += assembler.push(std::span(stream).subspan(at, size)).size();
        }
        // A passing stream must leave no trailing partial packet buffered.
        EXPECT_EQ(assembler.bufferedBytes(), 0u);
    } catch (const std::runtime_error& failure) {
        outcome.failure = failure.what();
    }
    return outcome;
}

// Video at 25 fps: sequence, presentation step from the previous packet, capture time.
AvPacket videoAt(std::uint64_t sequence, std::uint64_t ptsNs, std::uint64_t captureNs, std::uint8_t flags = 0) {
    // The flags are set after the helper runs; the repeat cases pass 1 and all other cases keep 0.
    AvPacket packet = videoPacket(sequence, ptsNs, captureNs);
    packet.flags = flags;
    return packet;
}

struct ContinuityCase {
    const char* name;
    std::function<std::vector<AvPacket>()> packets;
    std::size_t accepted;  // packets accepted before the failure (all of them when it passes)
    const char* failure;   // nullptr: the stream passes
};

TEST(AvPacketAssembler, ContinuityChecks) {
    const std::uint64_t t0 = 1'000'000'000;
    // Sequence numbers run across audio and video together. Timing is checked against the previous
    // packet of the same media kind.
    const std::vector<ContinuityCase> cases = {
        {"sequence 7, 8, 9",
         [&] {
             return std::vector{videoAt(7, t0, t0), videoAt(8, t0 + frameNs, t0 + frameNs),
                                videoAt(9, t0 + 2 * frameNs, t0 + 2 * frameNs)};
         },
         3, nullptr},
        {"sequence 7, 9",
         [&] {
             // A sequence must rise by exactly one, so a skip and a repeat fail the same way.
             return std::vector{videoAt(7, t0, t0), videoAt(9, t0 + frameNs, t0 + frameNs)};
         },
         1, "AV sequence gap or replay."},
        {"sequence 7, 7",
         [&] {
             return std::vector{videoAt(7, t0, t0), videoAt(7, t0 + frameNs, t0 + frameNs)};
         },
         1, "AV sequence gap or replay."},
        {"sequence past 2^64 - 1",
         [&] {
             // There is no wraparound: 2^64 - 1 followed by 0 counts as a gap.
             return std::vector{videoAt(~0ull, t0, t0), videoAt(0, t0 + frameNs, t0 + frameNs)};
         },
         1, "AV sequence gap or replay."},
        {"generation changed",
         [&] {
             AvPacket second = videoAt(2, t0 + frameNs, t0 + frameNs);
             // Flipping one bit of the generation byte at index 15 is enough to fail.
             second.sourceGeneration[15] ^= 1;
             return std::vector{videoAt(1, t0, t0), second};
         },
         1, "AV generation or profile changed within a stream."},
        {"profile changed",
         [&] {
             // The changed profile fails even though this packet is the first audio packet.
             AvPacket second = audioPacket(2, 0);
             second.profileId = "program-main_2";
             return std::vector{videoAt(1, t0, t0), second};
         },
         1, "AV generation or profile changed within a stream."},
        {"audio at 0, 480, 960",
         [] {
             // Positions step by 480 per packet here, so 961 is one past where the second packet
             // ended, and the third packet fails.
             return std::vector{audioPacket(1, 0), audioPacket(2, 480), audioPacket(3, 960)};
         },
         3, nullptr},
        {"audio at 0, 480, 961",
         [] {
             return std::vector{audioPacket(1, 0), audioPacket(2, 480), audioPacket(3, 961)};
         },
         2, "AV audio source discontinuity or timestamp regression."},
        {"audio time standing still",
         [] {
             AvPacket second = audioPacket(2, 480);
             // Both times set to 0 on the second packet make audio time fail to advance.
             second.captureTimeNs = second.presentationTimeNs = 0;
             return std::vector{audioPacket(1, 0), second};
         },
         1, "AV audio source discontinuity or timestamp regression."},
        {"audio presented off its capture",
         [] {
             AvPacket first = audioPacket(1, 0);
             // Audio presentation must equal capture exactly. One nanosecond off fails the first
             // packet, so nothing is accepted.
             first.presentationTimeNs += 1;
             return std::vector{first};
         },
         0, "AV audio must retain its source clock."},
        {"video presented before its capture", [&] { return std::vector{videoAt(1, t0, t0 + 1)}; }, 0,
         "AV video presentation precedes its source capture."},
        {"25 fps steps of T - 1, T, T + 1",
         [&] {
             // Each step is measured from the previous presentation time against the previous
             // duration of 40,000,000 ns. Here the steps are T - 1, then (t0 + 2T - 1) - (t0 + T -
             // 1) = T, then T + 1, all within one nanosecond.
             return std::vector{videoAt(1, t0, t0), videoAt(2, t0 + frameNs - 1, t0 + 1),
                                videoAt(3, t0 + 2 * frameNs - 1, t0 + 2), videoAt(4, t0 + 3 * frameNs, t0 + 3)};
         },
         4, nullptr},
        {"25 fps step of T + 2",
         [&] {
             // A step of T + 2 or T - 2 is two off and fails, and so does a dropped frame, whose
             // step is 2T.
             return std::vector{videoAt(1, t0, t0), videoAt(2, t0 + frameNs + 2, t0 + 1)};
         },
         1, "AV video presentation cadence has a gap."},
        {"25 fps step of T - 2",
         [&] {
             return std::vector{videoAt(1, t0, t0), videoAt(2, t0 + frameNs - 2, t0 + 1)};
         },
         1, "AV video presentation cadence has a gap."},
        {"a dropped frame",
         [&] {
             return std::vector{videoAt(1, t0, t0), videoAt(2, t0 + 2 * frameNs, t0 + 1)};
         },
         1, "AV video presentation cadence has a gap."},
        {"step follows the previous packet's duration",
         [&] {
             AvPacket first = videoAt(1, t0, t0);
             first.durationNs = frameNs + 1;
             // The first duration is T + 1, so a step of T + 2 is only one off and passes.
             return std::vector{first, videoAt(2, t0 + frameNs + 2, t0 + 1)};
         },
         2, nullptr},
        {"presentation time regressed",
         [&] {
             // Equal presentation times count as a regression, which has its own message apart
             // from a cadence gap.
             return std::vector{videoAt(1, t0, t0 - 10), videoAt(2, t0, t0 - 5)};
         },
         1, "AV video presentation timestamp regressed."},
        {"width 1920 to 1280",
         [&] {
             AvPacket second = videoAt(2, t0 + frameNs, t0 + 1);
             // Width may not change between packets of one generation.
             second.width = 1280;
             return std::vector{videoAt(1, t0, t0), second};
         },
         1, "AV video source shape changed within a generation."},
        {"repeat with the previous capture time",
         [&] {
             // Flag 1 requires the capture time to equal the previous packet's. Flag 0 requires it
             // to differ, and both mismatches give one message.
             return std::vector{videoAt(1, t0, t0 - 5), videoAt(2, t0 + frameNs, t0 - 5, 1)};
         },
         2, nullptr},
        {"repeat with a newer capture time",
         [&] {
             return std::vector{videoAt(1, t0, t0 - 5), videoAt(2, t0 + frameNs, t0 - 4, 1)};
         },
         1, "AV repeated capture flag differs from source timing."},
        {"fresh frame with the previous capture time",
         [&] {
             return std::vector{videoAt(1, t0, t0 - 5), videoAt(2, t0 + frameNs, t0 - 5)};
         },
         1, "AV repeated capture flag differs from source timing."},
        {"first audio and first video stand alone",
         [&] {
             // Each kind's first packet has no earlier packet of its kind to check against, yet
             // sequences still run 1 to 4 across both kinds.
             return std::vector{videoAt(1, t0, t0), audioPacket(2, 0), videoAt(3, t0 + frameNs, t0 + 1),
                                audioPacket(4, 480)};
         },
         4, nullptr},
    };
    for (const ContinuityCase& c : cases) {
        const Bytes stream = encodeAll(c.packets());
        // 65,536 bytes holds each whole stream in one push, while 97 splits packets across pushes.
        for (const std::size_t chunkBytes : {std::size_t{65'536}, std::size_t{97}}) {
            const Outcome outcome = assemble(stream, chunkBytes);
            if (c.failure == nullptr) {
                EXPECT_EQ(outcome.failure, "") << c.name;
                EXPECT_EQ(outcome.accepted, c.accepted) << c.name;
            } else {
                // In one chunk the whole stream fails together: nothing of a failing push is returned.
                EXPECT_EQ(outcome.failure, c.failure) << c.name << ", chunks of " << chunkBytes;
                // With 97-byte chunks, packets completed in earlier pushes were already counted,
                // so the total matches the table's count.
                EXPECT_EQ(outcome.accepted, chunkBytes == 97 ? c.accepted : 0)
                    << c.name << ", chunks of " << chunkBytes;
            }
        }
    }
}

TEST(AvPacketAssembler, OneBytePerPushCompletesOnTheLastByte) {
    const AvPacket packet = audioPacket(5, 960);
    const Bytes bytes = encodeAvPacket(packet);
    AvPacketAssembler assembler;
    // The loop stops one byte short, and every earlier byte is only buffered.
    for (std::size_t index = 0; index + 1 < bytes.size(); ++index) {
        ASSERT_TRUE(assembler.push(std::span(bytes).subspan(index, 1)).empty()) << index;
        ASSERT_EQ(assembler.bufferedBytes(), index + 1);
    }
    const auto packets = assembler.push(std::span(bytes).subspan(bytes.size() - 1));
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].samplePosition, 960u);
    EXPECT_EQ(packets[0].payload, packet.payload);
    EXPECT_EQ(assembler.bufferedBytes(), 0u);
}

TEST(AvPacketAssembler, DamagedHeaderFailsOnItsLastByte) {
    Bytes bytes = encodeAvPacket(videoPacket(1, 0, 0));
    bytes[20] ^= 1;  // inside the generation, under the header CRC
    AvPacketAssembler assembler;
    // A header is 192 bytes, so the first 191 single-byte pushes cannot be checked and return
    // nothing.
    for (std::size_t index = 0; index < 191; ++index) {
        ASSERT_TRUE(assembler.push(std::span(bytes).subspan(index, 1)).empty());
    }
    EXPECT_THROW(
        {
            try {
                // The 192nd byte completes the header, and its CRC check fails before any payload
                // arrives.
                assembler.push(std::span(bytes).subspan(191, 1));
            } catch (const std::runtime_error& failure) {
                EXPECT_STREQ(failure.what(), "Invalid AV header CRC.");
                throw;
            }
        },
        std::runtime_error);
    // A failed assembler keeps failing the same way rather than reading on from a broken position.
    try {
        // Byte 192 is the first payload byte; it is refused with the earlier message.
        assembler.push(std::span(bytes).subspan(192, 1));
        ADD_FAILURE() << "accepted bytes after a failure";
    } catch (const std::runtime_error& failure) {
        EXPECT_STREQ(failure.what(), "Invalid AV header CRC.");
    }
}

TEST(AvPacketAssembler, ChunkBoundAndPacketsInOneChunk) {
    // 192 + 60,000 + 192 + 5,152 = 65,536, exactly the largest chunk one push accepts.
    const Bytes stream = encodeAll({videoPacket(1, 0, 0, 60'000), videoPacket(2, frameNs, 1, 5'152)});
    AvPacketAssembler assembler;
    const Bytes tooLarge(65'537, 0);
    try {
        // 65,537 bytes is one past the bound.
        assembler.push(tooLarge);
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& failure) {
        EXPECT_STREQ(failure.what(), "AV input chunk exceeds its byte bound.");
    }
    // The 65,536-byte push goes to a new assembler, so the rejected push cannot affect it.
    AvPacketAssembler fresh;
    ASSERT_EQ(stream.size(), 65'536u);
    const auto first = fresh.push(stream);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].payload.size(), 60'000u);
    EXPECT_EQ(first[1].sequence, 2u);
    EXPECT_EQ(fresh.bufferedBytes(), 0u);
}

TEST(AvPacketAssembler, PacketsCompletedBeforeAFailureInTheSameChunkAreNotReturned) {
    // Packets 1 and 2 are complete and valid, but sequence 4 after 2 fails in the same push, so
    // the push throws and returns neither.
    const Bytes stream = encodeAll({videoAt(1, 0, 0), videoAt(2, frameNs, 1), videoAt(4, 2 * frameNs, 2)});
    AvPacketAssembler assembler;
    EXPECT_THROW(assembler.push(stream), std::runtime_error);
}

}  // namespace
}  // namespace vexlor::xs
