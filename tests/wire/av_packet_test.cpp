/*
 * Tests encoding, decoding and validation of the VXLF version 2 AV packet: a 192-byte
 * little-endian header carrying a header CRC and a payload CRC, followed by the payload. Two
 * layout tests pin field offsets and check that decoding and re-encoding reproduce the same bytes.
 * The record table feeds bad field values to the validator and encoder, which must reject them
 * with set messages. The wire table damages encoded bytes and reseals the CRCs where the damage
 * must reach a later check. It then checks which failures decodeAvPacketHeader sees and which only
 * decodeAvPacket sees. The last test checks that the version-1 frame decoder and scanner refuse
 * these packets.
 */
#include "wire/av_packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "wire/crc32.h"
#include "wire/vxlf_frame.h"
#include "wire/vxlf_scanner.h"
#include "wire/wire_test_bytes.h"
#include "wire/wire_test_frames.h"
#include "wire/wire_test_packets.h"

namespace vexlor::xs {
namespace {

using Bytes = std::vector<std::uint8_t>;

using test::getLe;
using test::putLe;

// The header CRC at offset 64 covers all 192 header bytes, with its own four bytes taken as zero.
// Recomputing it lets a damaged field get past the CRC check to the field's own check.
void resealHeader(Bytes& bytes) {
    Bytes header(bytes.begin(), bytes.begin() + 192);
    putLe(header, 64, 0, 4);
    putLe(bytes, 64, crc32(header), 4);
}

void resealPayload(Bytes& bytes) {
    // The payload CRC at offset 60 covers everything after the header. It lies inside the header,
    // so the header CRC must be resealed after it changes.
    putLe(bytes, 60, crc32(std::span<const std::uint8_t>(bytes).subspan(192)), 4);
    resealHeader(bytes);
}

// Writes one 4-byte float sample's bits little-endian at byte sample × 4, so exact bit patterns
// such as NaN or negative zero can be placed.
void putFloatBits(AvPacket& packet, std::size_t sample, std::uint32_t bits) {
    for (int index = 0; index < 4; ++index) {
        packet.payload[sample * 4 + index] = static_cast<std::uint8_t>(bits >> (8 * index));
    }
}

// Compares each record field separately, so a failure names the field that did not survive the
// round trip.
void expectSamePacket(const AvPacket& actual, const AvPacket& expected) {
    EXPECT_EQ(actual.mediaKind, expected.mediaKind);
    EXPECT_EQ(actual.flags, expected.flags);
    EXPECT_EQ(actual.sequence, expected.sequence);
    EXPECT_EQ(actual.sourceGeneration, expected.sourceGeneration);
    EXPECT_EQ(actual.captureTimeNs, expected.captureTimeNs);
    EXPECT_EQ(actual.presentationTimeNs, expected.presentationTimeNs);
    EXPECT_EQ(actual.durationNs, expected.durationNs);
    EXPECT_EQ(actual.profileId, expected.profileId);
    EXPECT_EQ(actual.width, expected.width);
    EXPECT_EQ(actual.height, expected.height);
    EXPECT_EQ(actual.fpsNumerator, expected.fpsNumerator);
    EXPECT_EQ(actual.fpsDenominator, expected.fpsDenominator);
    EXPECT_EQ(actual.sampleRate, expected.sampleRate);
    EXPECT_EQ(actual.frameCount, expected.frameCount);
    EXPECT_EQ(actual.channels, expected.channels);
    EXPECT_EQ(actual.samplePosition, expected.samplePosition);
    EXPECT_EQ(actual.payload, expected.payload);
}

TEST(AvPacket, VideoWireLayoutRoundTrips) {
    AvPacket packet = test::videoPacket(0x0102030405060708ull, 80'000'000, 70'000'000, 300);
    packet.flags = 3;
    const Bytes bytes = encodeAvPacket(packet);
    // 192 header bytes plus 300 payload bytes.
    ASSERT_EQ(bytes.size(), 492u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "VXLF");
    // Byte 4 holds version 2, byte 5 the header length 192, byte 6 media kind 1 for video, and
    // byte 7 the flags.
    EXPECT_EQ(bytes[4], 2);
    EXPECT_EQ(bytes[5], 192);
    EXPECT_EQ(bytes[6], 1);
    EXPECT_EQ(bytes[7], 3);
    EXPECT_EQ(getLe(bytes, 8, 8), 0x0102030405060708ull);
    EXPECT_EQ(bytes[16], 0xA0);
    // Capture time sits at 32, presentation at 40, duration at 48, payload length at 56 and
    // payload CRC at 60.
    EXPECT_EQ(getLe(bytes, 32, 8), 70'000'000u);
    EXPECT_EQ(getLe(bytes, 40, 8), 80'000'000u);
    EXPECT_EQ(getLe(bytes, 48, 8), 40'000'000u);
    EXPECT_EQ(getLe(bytes, 56, 4), 300u);
    EXPECT_EQ(getLe(bytes, 60, 4), crc32(packet.payload));
    // The profile length is at 68 and the profile text starts at 69.
    EXPECT_EQ(bytes[68], packet.profileId.size());
    EXPECT_EQ(std::string(bytes.begin() + 69, bytes.begin() + 69 + 14), "program-main_1");
    EXPECT_EQ(getLe(bytes, 100, 4), 1920u);
    EXPECT_EQ(getLe(bytes, 112, 4), 1u);
    EXPECT_EQ(Bytes(bytes.begin() + 116, bytes.begin() + 123), (Bytes{10, 1, 1, 1, 1, 1, 1}));
    // From 123 to the end of the header every byte is zero.
    EXPECT_EQ(Bytes(bytes.begin() + 123, bytes.begin() + 192), Bytes(69, 0));
    expectSamePacket(decodeAvPacket(bytes), packet);
    // Re-encoding the decoded record gives the same bytes, so a record has only one encoding.
    EXPECT_EQ(encodeAvPacket(decodeAvPacket(bytes)), bytes);
    // The header decodes alone and carries the payload length and CRC.
    const AvPacketHeader header = decodeAvPacketHeader(bytes);
    EXPECT_EQ(header.payloadLength, 300u);
    EXPECT_EQ(header.payloadCrc, crc32(packet.payload));
}

TEST(AvPacket, AudioWireLayoutRoundTrips) {
    const AvPacket packet = test::audioPacket(9, 48'000, 480);
    const Bytes bytes = encodeAvPacket(packet);
    // 480 stereo frames of 4-byte samples: 480 × 2 × 4 = 3,840 payload bytes.
    ASSERT_EQ(bytes.size(), 192u + 3'840u);
    // Media kind 2 is audio, and the video fields from 100 to 123 stay zero.
    EXPECT_EQ(bytes[6], 2);
    EXPECT_EQ(Bytes(bytes.begin() + 100, bytes.begin() + 124), Bytes(24, 0));
    // Sample rate is at 124, channels at 128, the sample format byte at 130, frame count at 132
    // and sample position at 136.
    EXPECT_EQ(getLe(bytes, 124, 4), 48'000u);
    EXPECT_EQ(getLe(bytes, 128, 2), 2u);
    EXPECT_EQ(getLe(bytes, 130, 2), 1u);
    EXPECT_EQ(getLe(bytes, 132, 4), 480u);
    EXPECT_EQ(getLe(bytes, 136, 8), 48'000u);
    // 480 frames at 48,000 Hz last 480 / 48,000 s = 10,000,000 ns.
    EXPECT_EQ(packet.durationNs, 10'000'000u);
    expectSamePacket(decodeAvPacket(bytes), packet);
    EXPECT_EQ(encodeAvPacket(decodeAvPacket(bytes)), bytes);
}

struct RecordCase {
    const char* name;
    std::function<AvPacket()> make;
    const char* message;  // nullptr: valid
};

// Starts from a valid video packet, which change then alters in one way.
AvPacket video(std::function<void(AvPacket&)> change) {
    AvPacket packet = test::videoPacket(1, 50'000'000, 40'000'000);
    change(packet);
    return packet;
}

// Starts from a valid audio packet at sample position 4,800 with frameCount frames, which change
// then alters.
AvPacket audio(std::function<void(AvPacket&)> change, std::uint32_t frameCount = 480) {
    AvPacket packet = test::audioPacket(1, 4'800, frameCount);
    change(packet);
    return packet;
}

TEST(AvPacket, RecordChecks) {
    const char* const profile = "Invalid AV source generation or profile.";
    const char* const timing = "Invalid AV timing.";
    const char* const videoFormat = "Invalid AV video format or length.";
    const char* const cadence = "AV video duration differs from cadence.";
    const char* const audioFormat = "Invalid AV audio format or length.";
    const char* const sampleCount = "AV audio duration differs from sample count.";
    const char* const privacy = "Privacy audio must be silence.";
    const char* const nonfinite = "Nonfinite AV PCM sample.";
    // Sets rate and duration together. A video duration must be T or T + 1, where T is
    // 1,000,000,000 × denominator / numerator rounded down. 25 fps gives T = 40,000,000;
    // 30000/1001 gives 33,366,666.67, so 33,366,666 and 33,366,667 pass and 33,366,665 fails. At 1
    // fps T is a full second, past the 100 ms duration bound, so no 1 fps packet can pass.
    const auto fps = [](AvPacket& p, std::uint32_t numerator, std::uint32_t denominator, std::uint64_t durationNs) {
        p.fpsNumerator = numerator;
        p.fpsDenominator = denominator;
        p.durationNs = durationNs;
    };
    // Profiles of 1 to 31 bytes of ASCII letters, digits, _ and - pass, while a full stop, a space
    // or a byte above 0x7F fails.
    const std::vector<RecordCase> cases = {
        {"profile of letters, digits, _ and -", [] { return video([](AvPacket& p) { p.profileId = "Az09_-x"; }); },
         nullptr},
        {"31-byte profile", [] { return video([](AvPacket& p) { p.profileId = std::string(31, 'q'); }); }, nullptr},
        {"zero generation", [] { return video([](AvPacket& p) { p.sourceGeneration = {}; }); }, profile},
        {"empty profile", [] { return video([](AvPacket& p) { p.profileId.clear(); }); }, profile},
        {"32-byte profile", [] { return video([](AvPacket& p) { p.profileId = std::string(32, 'q'); }); }, profile},
        {"profile with a full stop", [] { return video([](AvPacket& p) { p.profileId = "a.b"; }); }, profile},
        {"profile with a space", [] { return video([](AvPacket& p) { p.profileId = "a b"; }); }, profile},
        {"profile above 0x7F", [] { return video([](AvPacket& p) { p.profileId = "a\xC3\xA9"; }); }, profile},
        {"capture at the 7-day bound",
         [] {
             return video([](AvPacket& p) {
                 // The time bound is inclusive: 604,801,000,000,000 ns passes, and one nanosecond
                 // more fails for capture or presentation. Durations run from 1 ns to 100,000,000
                 // ns.
                 p.captureTimeNs = 604'801'000'000'000;
                 p.presentationTimeNs = p.captureTimeNs;
             });
         },
         nullptr},
        {"capture past the bound", [] { return video([](AvPacket& p) { p.captureTimeNs = 604'801'000'000'001; }); },
         timing},
        {"presentation past the bound",
         [] { return video([](AvPacket& p) { p.presentationTimeNs = 604'801'000'000'001; }); }, timing},
        {"duration 0", [] { return video([](AvPacket& p) { p.durationNs = 0; }); }, timing},
        {"duration above 100 ms", [] { return audio([](AvPacket& p) { p.durationNs = 100'000'001; }); }, timing},
        {"video flags 2", [] { return video([](AvPacket& p) { p.flags = 2; }); }, nullptr},
        {"video flags 4", [] { return video([](AvPacket& p) { p.flags = 4; }); }, videoFormat},
        {"8192x4320",
         [] {
             return video([](AvPacket& p) {
                 // Video may be up to 8,192 by 4,320 with an even, nonzero width. Video flags 2
                 // passes and 4 fails. The numerator may be at most 120,000 and the denominator at
                 // most 10,000. The payload must be 1 to 33,554,432 bytes, and audio fields must
                 // stay unset.
                 p.width = 8'192;
                 p.height = 4'320;
             });
         },
         nullptr},
        {"odd width 8191", [] { return video([](AvPacket& p) { p.width = 8'191; }); }, videoFormat},
        {"width 8194", [] { return video([](AvPacket& p) { p.width = 8'194; }); }, videoFormat},
        {"width 0", [] { return video([](AvPacket& p) { p.width = 0; }); }, videoFormat},
        {"height 4321", [] { return video([](AvPacket& p) { p.height = 4'321; }); }, videoFormat},
        {"fps numerator 120001", [] { return video([](AvPacket& p) { p.fpsNumerator = 120'001; }); }, videoFormat},
        {"fps denominator 10001", [] { return video([](AvPacket& p) { p.fpsDenominator = 10'001; }); }, videoFormat},
        {"empty video payload", [] { return video([](AvPacket& p) { p.payload.clear(); }); }, videoFormat},
        {"32 MiB video payload", [] { return video([](AvPacket& p) { p.payload.resize(33'554'432); }); }, nullptr},
        {"video payload past 32 MiB", [] { return video([](AvPacket& p) { p.payload.resize(33'554'433); }); },
         videoFormat},
        {"video with a sample rate", [] { return video([](AvPacket& p) { p.sampleRate = 48'000; }); }, videoFormat},
        {"video with a sample position", [] { return video([](AvPacket& p) { p.samplePosition = 1; }); }, videoFormat},
        {"25 fps, T + 1", [&] { return video([&](AvPacket& p) { fps(p, 25, 1, 40'000'001); }); }, nullptr},
        {"25 fps, T - 1", [&] { return video([&](AvPacket& p) { fps(p, 25, 1, 39'999'999); }); }, cadence},
        {"25 fps, T + 2", [&] { return video([&](AvPacket& p) { fps(p, 25, 1, 40'000'002); }); }, cadence},
        {"30000/1001, T", [&] { return video([&](AvPacket& p) { fps(p, 30'000, 1'001, 33'366'666); }); }, nullptr},
        {"30000/1001, T + 1", [&] { return video([&](AvPacket& p) { fps(p, 30'000, 1'001, 33'366'667); }); }, nullptr},
        {"30000/1001, T - 1", [&] { return video([&](AvPacket& p) { fps(p, 30'000, 1'001, 33'366'665); }); }, cadence},
        {"1 fps cannot fit 100 ms", [&] { return video([&](AvPacket& p) { fps(p, 1, 1, 100'000'000); }); }, cadence},
        {"audio privacy silence",
         [] {
             return audio([](AvPacket& p) {
                 // Flag 4 marks privacy audio, which is valid only when every payload byte is
                 // zero. Audio flags 1 fails.
                 p.flags = 4;
                 std::fill(p.payload.begin(), p.payload.end(), 0);
             });
         },
         nullptr},
        {"audio flags 1", [] { return audio([](AvPacket& p) { p.flags = 1; }); }, audioFormat},
        {"audio at 44.1 kHz", [] { return audio([](AvPacket& p) { p.sampleRate = 44'100; }); }, audioFormat},
        {"mono audio", [] { return audio([](AvPacket& p) { p.channels = 1; }); }, audioFormat},
        {"4801 frames",
         [] {
             return audio([](AvPacket& p) {
                 // Audio must be 48,000 Hz stereo with 1 to 4,800 frames and exactly frameCount ×
                 // 8 payload bytes. 4,801 frames fails even with a matching 38,408-byte payload
                 // and a 100 ms duration.
                 p.frameCount = 4'801;
                 p.payload.resize(4'801 * 8);
                 p.durationNs = 100'000'000;
             });
         },
         audioFormat},
        {"4800 frames", [] { return audio([](AvPacket&) {}, 4'800); }, nullptr},
        {"0 frames",
         [] {
             // Audio duration must be A or A + 1, where A is frameCount × 1,000,000,000 / 48,000
             // rounded down. 480 frames give A = 10,000,000, so 10,000,002 fails. One frame gives
             // 20,833.33, so 20,833 and 20,834 pass and 20,832 fails.
             return audio([](AvPacket& p) {
                 // Zero frames fails even with an empty payload to match. The sample position plus
                 // frameCount may not pass 2^64 - 1: ~0 - 480 passes and ~0 - 479 fails with 480
                 // frames.
                 p.frameCount = 0;
                 p.payload.clear();
             });
         },
         audioFormat},
        {"payload not frameCount x 8", [] { return audio([](AvPacket& p) { p.payload.pop_back(); }); }, audioFormat},
        {"audio with a width", [] { return audio([](AvPacket& p) { p.width = 2; }); }, audioFormat},
        {"sample position at its bound", [] { return audio([](AvPacket& p) { p.samplePosition = ~0ull - 480; }); },
         nullptr},
        {"sample position past its bound", [] { return audio([](AvPacket& p) { p.samplePosition = ~0ull - 479; }); },
         audioFormat},
        {"480 frames, A + 1", [] { return audio([](AvPacket& p) { p.durationNs = 10'000'001; }); }, nullptr},
        {"480 frames, A + 2", [] { return audio([](AvPacket& p) { p.durationNs = 10'000'002; }); }, sampleCount},
        {"1 frame, A = 20833", [] { return audio([](AvPacket& p) { p.durationNs = 20'833; }, 1); }, nullptr},
        {"1 frame, A + 1", [] { return audio([](AvPacket& p) { p.durationNs = 20'834; }, 1); }, nullptr},
        {"1 frame, A - 1", [] { return audio([](AvPacket& p) { p.durationNs = 20'832; }, 1); }, sampleCount},
        {"media kind 3", [] { return video([](AvPacket& p) { p.mediaKind = 3; }); }, "Invalid AV media kind."},
        {"media kind 0 with a bad profile",
         [] {
             return video([](AvPacket& p) {
                 // With media kind 0 the profile message is the one reported.
                 p.mediaKind = 0;
                 p.profileId = ".";
             });
         },
         profile},
        {"privacy with one non-zero byte",
         [] {
             return audio([](AvPacket& p) {
                 p.flags = 4;
                 std::fill(p.payload.begin(), p.payload.end(), 0);
                 // One nonzero byte among 3,840 fails privacy.
                 p.payload[1'000] = 1;
             });
         },
         privacy},
        {"privacy of negative zeros",
         [] {
             return audio([](AvPacket& p) {
                 p.flags = 4;
                 // Negative zero equals zero as a float but has its sign bit set, so privacy
                 // silence is judged on raw bytes.
                 for (std::size_t s = 0; s < 960; ++s) putFloatBits(p, s, 0x80000000u);
             });
         },
         privacy},
        {"one NaN at the end", [] { return audio([](AvPacket& p) { putFloatBits(p, 959, 0x7FC00001u); }); }, nonfinite},
        {"one negative infinity first", [] { return audio([](AvPacket& p) { putFloatBits(p, 0, 0xFF800000u); }); },
         nonfinite},
        {"subnormals and the largest finite value",
         [] {
             return audio([](AvPacket& p) {
                 // Only NaN and infinities fail the sample check. The smallest subnormal and the
                 // largest finite float both pass.
                 putFloatBits(p, 3, 0x00000001u);
                 putFloatBits(p, 4, 0x7F7FFFFFu);
             });
         },
         nullptr},
    };
    for (const RecordCase& c : cases) {
        const AvPacket packet = c.make();
        if (c.message == nullptr) {
            // A valid packet must pass validation, encode, and decode back to equal fields.
            EXPECT_NO_THROW(validateAvPacket(packet)) << c.name;
            Bytes bytes;
            ASSERT_NO_THROW(bytes = encodeAvPacket(packet)) << c.name;
            expectSamePacket(decodeAvPacket(bytes), packet);
            continue;
        }
        try {
            // Encoding must throw the same message as the record checks, so an invalid record
            // never reaches the wire.
            encodeAvPacket(packet);
            ADD_FAILURE() << c.name << ": encoded";
        } catch (const std::runtime_error& failure) {
            EXPECT_STREQ(failure.what(), c.message) << c.name;
        }
    }
}

struct WireCase {
    const char* name;
    std::function<Bytes()> make;
    const char* headerMessage;  // from decodeAvPacketHeader, nullptr when the header is fine
    const char* packetMessage;  // from decodeAvPacket
};

// Encodes a valid packet, damages it, then by default reseals the header CRC so the damaged field
// decides the failure. With reseal false the stale CRC stays, or a length change is left as it is.
Bytes videoBytes(std::function<void(Bytes&)> damage, bool reseal = true) {
    Bytes bytes = encodeAvPacket(test::videoPacket(1, 50'000'000, 40'000'000));
    damage(bytes);
    if (reseal) resealHeader(bytes);
    return bytes;
}

Bytes audioBytes(std::function<void(Bytes&)> damage, bool reseal = true) {
    Bytes bytes = encodeAvPacket(test::audioPacket(1, 0));
    damage(bytes);
    if (reseal) resealHeader(bytes);
    return bytes;
}

TEST(AvPacket, DecoderChecksEveryByte) {
    const char* const v2 = "AV receiver requires VXLF v2 and exact header length.";
    const char* const noncanonical = "Noncanonical AV reserved bytes.";
    const char* const videoFormat = "Invalid AV video format.";
    const char* const audioFormat = "Invalid AV audio format.";
    const char* const exact = "AV packet must contain its exact payload.";
    // The header decoder reports faults within the 192 header bytes, including a payload length
    // that disagrees with the audio frame count (3,848 instead of 3,840). Total length, payload
    // CRC, NaN and privacy faults reach only decodeAvPacket, which reports header faults with the
    // same messages.
    const std::vector<WireCase> cases = {
        {"191 bytes", [] { return videoBytes([](Bytes& b) { b.resize(191); }, false); }, "Incomplete AV header.",
         "Incomplete AV header."},
        {"magic", [] { return videoBytes([](Bytes& b) { b[0] = 'v'; }); }, "Invalid AV magic.", "Invalid AV magic."},
        {"a VXLF version-1 frame", [] { return test::validFrameBytes(1, 200); }, v2, v2},
        {"header length 128", [] { return videoBytes([](Bytes& b) { b[5] = 128; }); }, v2, v2},
        {"header CRC", [] { return videoBytes([](Bytes& b) { b[65] ^= 1; }, false); }, "Invalid AV header CRC.",
         "Invalid AV header CRC."},
        {"sequence under the CRC", [] { return videoBytes([](Bytes& b) { b[8] ^= 1; }, false); },
         "Invalid AV header CRC.", "Invalid AV header CRC."},
        {"profile length 0", [] { return videoBytes([](Bytes& b) { b[68] = 0; }); }, noncanonical, noncanonical},
        {"profile length 32", [] { return videoBytes([](Bytes& b) { b[68] = 32; }); }, noncanonical, noncanonical},
        {"profile padding at offset 99", [] { return videoBytes([](Bytes& b) { b[99] = 'x'; }); }, noncanonical,
         noncanonical},
        {"reserved byte 191", [] { return videoBytes([](Bytes& b) { b[191] = 1; }); }, noncanonical, noncanonical},
        {"profile with a full stop", [] { return videoBytes([](Bytes& b) { b[70] = '.'; }); },
         "Invalid AV source generation or profile.", "Invalid AV source generation or profile."},
        {"video bit depth 12", [] { return videoBytes([](Bytes& b) { b[116] = 12; }); }, videoFormat, videoFormat},
        {"video full range", [] { return videoBytes([](Bytes& b) { b[122] = 2; }); }, videoFormat, videoFormat},
        {"video reserved byte 123", [] { return videoBytes([](Bytes& b) { b[123] = 1; }); }, videoFormat, videoFormat},
        {"video with a sample format", [] { return videoBytes([](Bytes& b) { b[130] = 1; }); }, videoFormat,
         videoFormat},
        {"audio with a width", [] { return audioBytes([](Bytes& b) { b[100] = 2; }); }, audioFormat, audioFormat},
        {"audio reserved byte 123", [] { return audioBytes([](Bytes& b) { b[123] = 1; }); }, audioFormat, audioFormat},
        {"audio sample format 2", [] { return audioBytes([](Bytes& b) { b[130] = 2; }); }, audioFormat, audioFormat},
        {"audio payload length off by 8", [] { return audioBytes([](Bytes& b) { putLe(b, 56, 3'848, 4); }); },
         "Invalid AV audio format or length.", "Invalid AV audio format or length."},
        {"media kind 3 with format bytes", [] { return videoBytes([](Bytes& b) { b[6] = 3; }); },
         "Invalid AV media kind.", "Invalid AV media kind."},
        {"one byte more", [] { return videoBytes([](Bytes& b) { b.push_back(0); }, false); }, nullptr, exact},
        {"one byte less", [] { return videoBytes([](Bytes& b) { b.pop_back(); }, false); }, nullptr, exact},
        {"payload CRC", [] { return videoBytes([](Bytes& b) { b[250] ^= 1; }, false); }, nullptr,
         "Invalid AV payload CRC."},
        {"NaN under a good CRC",
         [] {
             return audioBytes(
                 [](Bytes& b) {
                     // Sample 10, at payload offset 40, becomes a NaN. resealPayload updates both
                     // CRCs so decoding reaches the sample check.
                     putLe(b, 192 + 40, 0x7FC00000u, 4);
                     resealPayload(b);
                 },
                 false);
         },
         nullptr, "Nonfinite AV PCM sample."},
        {"privacy flag over sound", [] { return audioBytes([](Bytes& b) { b[7] = 4; }); }, nullptr,
         "Privacy audio must be silence."},
    };
    for (const WireCase& c : cases) {
        const Bytes bytes = c.make();
        try {
            decodeAvPacketHeader(bytes);
            // A header that should decode must not throw, and one that should fail must throw the
            // listed message.
            EXPECT_EQ(c.headerMessage, nullptr) << c.name << ": header decoded";
        } catch (const std::runtime_error& failure) {
            EXPECT_STREQ(failure.what(), c.headerMessage) << c.name;
        }
        try {
            decodeAvPacket(bytes);
            // Every case is malformed somewhere, so the full decoder must throw.
            ADD_FAILURE() << c.name << ": packet decoded";
        } catch (const std::runtime_error& failure) {
            EXPECT_STREQ(failure.what(), c.packetMessage) << c.name;
        }
    }
}

TEST(AvPacket, TheFrameCodecAndScannerRejectAVersionTwoPacket) {
    const Bytes bytes = encodeAvPacket(test::videoPacket(1, 50'000'000, 40'000'000));
    try {
        // The version-1 frame decoder throws DecodeFailure with an error code for a version 2
        // packet.
        decodeVxlfFrame(bytes);
        ADD_FAILURE() << "decoded";
    } catch (const DecodeFailure& failure) {
        EXPECT_EQ(failure.code(), VxlfFrameError::UnsupportedVersion);
        EXPECT_STREQ(failure.what(), "Unsupported VXLF frame version.");
    }
    VxlfFrameScanner scanner;
    // The scanner does not throw; it reports the same code and message as an Error result.
    const auto results = scanner.push(bytes);
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results[0].kind, VxlfScanResultKind::Error);
    EXPECT_EQ(results[0].errorCode, VxlfFrameError::UnsupportedVersion);
    EXPECT_EQ(results[0].message, "Unsupported VXLF frame version.");
}

}  // namespace
}  // namespace vexlor::xs
