/*
 * Tests the incremental VXLF frame scanner. It takes bytes in pushes of any size and returns, for
 * each push, decoded frames, resync reports of skipped bytes and errors for damaged frames.
 * Meanwhile it holds back an incomplete tail, which bufferedBytes counts. Table cases list each
 * push with its expected result tokens and buffered count. Other tests check the payload limit
 * derived from the picture, the contents of each result kind, and that random chunking never
 * changes frames, errors or the final buffered tail.
 */
#include "wire/vxlf_scanner.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "wire/little_endian.h"
#include "wire/wire_test_frames.h"

namespace vexlor::xs {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

Bytes text(const std::string& value) { return Bytes(value.begin(), value.end()); }

Bytes slice(const Bytes& bytes, std::size_t from, std::size_t to) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

// One result as a short token: F<frameId>, R<droppedBytes>, E<code>.
std::vector<std::string> describe(const std::vector<VxlfScanResult>& results) {
    std::vector<std::string> tokens;
    for (const VxlfScanResult& result : results) {
        // Errors are shown by numeric code: E2 is UnsupportedVersion, E4 BadHeaderCrc, E5
        // BadPayloadCrc and E7 InvalidField.
        switch (result.kind) {
            case VxlfScanResultKind::Frame: tokens.push_back("F" + std::to_string(result.header.frameId)); break;
            case VxlfScanResultKind::Resync: tokens.push_back("R" + std::to_string(result.droppedBytes)); break;
            case VxlfScanResultKind::Error:
                tokens.push_back("E" + std::to_string(static_cast<std::uint32_t>(result.errorCode)));
                break;
        }
    }
    return tokens;
}

// One push into the scanner, with the tokens it must return and the byte count it must still hold
// afterwards.
struct Push {
    Bytes chunk;
    std::vector<std::string> results;
    std::uint64_t bufferedAfter;
};

struct ScanCase {
    const char* name;
    std::vector<Push> pushes;
};

const Bytes frame1 = test::validFrameBytes(1);  // 192 bytes
const Bytes frame2 = test::validFrameBytes(2);
const Bytes frame3 = test::validFrameBytes(3);

Bytes corruptedPayload(std::uint64_t frameId) {
    Bytes bytes = test::validFrameBytes(frameId);
    // Offset 150 lies in the 64-byte payload (bytes 128 to 191), so the header still checks out
    // and only the payload CRC fails.
    bytes[150] ^= 0x01;
    return bytes;
}

Bytes corruptedHeaderCrc(std::size_t payloadSize) {
    Bytes bytes = test::validFrameBytes(9, payloadSize);
    // Byte 93 is inside the stored header CRC at 92 to 95, so the header fails its CRC. With a
    // payload of 72 bytes the piece is 200 bytes long.
    bytes[93] ^= 0x10;
    return bytes;
}

// A version-2 header start: the magic matches, so only the version check rejects it.
Bytes versionTwoStart() {
    Bytes bytes = test::validFrameBytes(5);
    bytes[4] = 2;
    // No reseal is done, and the scanner still reports E2, so its version check runs before the
    // header CRC check.
    bytes[5] = 192;
    return bytes;
}

// A damaged frame whose payload hides a false magic (followed by a bad version byte), as real payloads
// sometimes do.
Bytes damagedWithFalseMagic() {
    Bytes payload = test::patternPayload(300);
    // Plants the magic at payload offset 10 (frame byte 138). Flipping frame byte 328 then breaks
    // the payload CRC. After that error the scanner finds the planted magic and rejects it as E2
    // before reaching frame 2.
    std::copy_n("VXLF", 4, payload.begin() + 10);
    Bytes bytes = encodeVxlfFrame(test::validFrameHeader(7), payload);
    bytes[128 + 200] ^= 0xFF;
    return bytes;
}

TEST(VxlfFrameScanner, ResyncAndErrorSequences) {
    // Tokens are F with the frame id, R with the dropped bytes and E with the error code. A
    // trailing V or VX that could begin a magic is held, not dropped (1 or 2 buffered), until the
    // next bytes rule it out: xxVX then Lz gives R2 then R4. A damaged frame's bytes past its
    // first are reported as a resync only if the push ends with no frame after them. That gives
    // 192 - 1 = R191, or 128 + 72 - 1 = R199.
    const std::vector<ScanCase> cases = {
        {"split inside the header", {{slice(frame1, 0, 50), {}, 50}, {slice(frame1, 50, frame1.size()), {"F1"}, 0}}},
        {"three frames in one push", {{concat({frame1, frame2, frame3}), {"F1", "F2", "F3"}, 0}}},
        {"ten foreign bytes before a frame", {{concat({text("0123456789"), frame1}), {"R10", "F1"}, 0}}},
        {"kept magic prefix VX completed by the next push",
         {{text("01234567VX"), {"R8"}, 2}, {slice(frame1, 2, frame1.size()), {"F1"}, 0}}},
        {"magic split over three pushes",
         {{text("abcV"), {"R3"}, 1}, {text("X"), {}, 2}, {slice(frame1, 2, frame1.size()), {"F1"}, 0}}},
        {"prefix that turns out foreign", {{text("xxVX"), {"R2"}, 2}, {text("Lz"), {"R4"}, 0}}},
        {"three foreign bytes", {{text("abc"), {"R3"}, 0}}},
        {"foreign bytes ending in V", {{text("abcV"), {"R3"}, 1}}},
        {"corrupted payload then a good frame", {{concat({corruptedPayload(1), frame2}), {"E5", "F2"}, 0}}},
        {"corrupted payload arriving in pieces",
         {{slice(corruptedPayload(1), 0, 150), {}, 150},
          {concat({slice(corruptedPayload(1), 150, 192), frame2}), {"E5", "F2"}, 0}}},
        {"corrupted payload completed by the last push",
         {{slice(corruptedPayload(1), 0, 140), {}, 140}, {slice(corruptedPayload(1), 140, 192), {"E5", "R191"}, 0}}},
        {"corrupted header CRC with nothing after it", {{corruptedHeaderCrc(72), {"E4", "R199"}, 0}}},
        {"corrupted header CRC, good frame in the next push",
         {{corruptedHeaderCrc(72), {"E4", "R199"}, 0}, {frame2, {"F2"}, 0}}},
        {"corrupted header CRC, good frame in the same push",
         {{concat({corruptedHeaderCrc(72), frame2}), {"E4", "F2"}, 0}}},
        {"version-2 header", {{versionTwoStart(), {"E2", "R191"}, 0}}},
        {"false magic inside a damaged payload", {{concat({damagedWithFalseMagic(), frame2}), {"E5", "E2", "F2"}, 0}}},
        {"valid header awaiting its payload",
         {{concat({text("12345"), slice(frame1, 0, 138)}), {"R5"}, 138},
          {slice(frame1, 138, 191), {}, 191},
          {slice(frame1, 191, 192), {"F1"}, 0}}},
        {"one byte at a time through a frame",
         [] {
             std::vector<Push> pushes;
             // Every byte but the last leaves the whole prefix buffered with no result. The final
             // byte completes F2 and empties the buffer.
             for (std::size_t index = 0; index + 1 < frame2.size(); ++index) {
                 pushes.push_back({{frame2[index]}, {}, index + 1});
             }
             pushes.push_back({{frame2.back()}, {"F2"}, 0});
             return pushes;
         }()},
    };
    for (const ScanCase& c : cases) {
        // Each case gets a fresh scanner, because buffered bytes carry over from one push to the
        // next.
        VxlfFrameScanner scanner;
        for (std::size_t index = 0; index < c.pushes.size(); ++index) {
            const Push& push = c.pushes[index];
            EXPECT_EQ(describe(scanner.push(push.chunk)), push.results) << c.name << ", push " << index;
            EXPECT_EQ(scanner.bufferedBytes(), push.bufferedAfter) << c.name << ", push " << index;
        }
    }
}

// A frame whose header declares `payloadLength` bytes (its CRC made good again), followed by as much of
// the given payload as there is.
Bytes declaringPayload(const VxlfFrameHeader& header, const Bytes& payload, std::uint64_t payloadLength) {
    Bytes bytes = encodeVxlfFrame(header, payload);
    // Rewrites the declared payload length at offset 80 and reseals the header CRC at 92, so only
    // the size check can object. The bytes actually present stay as encoded.
    little_endian::write64(bytes.data() + 80, payloadLength);
    little_endian::write32(bytes.data() + 92, vxlfHeaderCrc(std::span(bytes).first(vxlfHeaderBytes)));
    return bytes;
}

TEST(VxlfFrameScanner, PayloadLimitFollowsThePicture) {
    struct LimitCase {
        const char* name;
        std::uint32_t width, height;
        std::uint8_t chromaCode, pixelFormatCode;
        std::uint64_t limit;
    };
    // The sample factor is 8 for 4:2:2 and 12 for 4:4:4. The third case gets 12 with a 4:2:2
    // chroma code, so the pixel format code sets it there. For 1080p 4:2:2 that is 1080 × 15,424 +
    // 1,048,576 = 17,706,496. The largest picture overflows 64 bits and saturates to the maximum.
    const std::vector<LimitCase> cases = {
        // height x (width x samples per pixel x 4 bytes + 64) + 1 MiB
        {"1080p 4:2:2", 1920, 1080, 1, 1, 1080ull * (1920 * 8 + 64) + (1 << 20)},
        {"1080p 4:4:4", 1920, 1080, 2, 2, 1080ull * (1920 * 12 + 64) + (1 << 20)},
        {"4:2:2 chroma naming a 4:4:4 12-bit format", 16, 16, 1, 3, 16ull * (16 * 12 + 64) + (1 << 20)},
        {"largest picture saturates", 0xFFFFFFFF, 0xFFFFFFFF, 2, 2, ~0ull},
    };
    for (const LimitCase& c : cases) {
        VxlfFrameHeader header = test::validFrameHeader();
        header.width = c.width;
        header.height = c.height;
        header.chromaCode = c.chromaCode;
        header.pixelFormatCode = c.pixelFormatCode;
        EXPECT_EQ(vxlfPayloadLimitBytes(header), c.limit) << c.name;
    }
}

// A header with good checks that declares more than its picture can hold is damage: reported once, and
// the frames behind it are found at once instead of being swallowed by a payload that never ends.
TEST(VxlfFrameScanner, PayloadBeyondThePictureLimitIsDamage) {
    VxlfFrameHeader small = test::validFrameHeader(4);
    small.width = 16;
    small.height = 16;
    // At 16x16 the limit is just over 1 MiB. atLimit carries exactly that many payload bytes.
    // overLimit declares one byte more but carries only 64. fourGiB declares 4 GiB with no
    // payload, so it is 128 bytes.
    const std::uint64_t limit = vxlfPayloadLimitBytes(small);
    const Bytes atLimit = encodeVxlfFrame(small, test::patternPayload(static_cast<std::size_t>(limit)));
    const Bytes overLimit = declaringPayload(small, test::patternPayload(64), limit + 1);
    const Bytes fourGiB = declaringPayload(test::validFrameHeader(9), {}, 4ull << 30);

    // A declared length over the limit is reported as E7 at the header, and scanning goes straight
    // on to the frames after it. When the header is alone in a push, its other 127 bytes show as
    // R127.
    const std::vector<ScanCase> cases = {
        {"4 GiB declared before two frames", {{concat({fourGiB, frame1, frame2}), {"E7", "F1", "F2"}, 0}}},
        {"4 GiB declared, frames in the next push",
         {{fourGiB, {"E7", "R127"}, 0}, {concat({frame1, frame2}), {"F1", "F2"}, 0}}},
        {"one byte over the limit", {{concat({overLimit, frame3}), {"E7", "F3"}, 0}}},
        {"exactly the limit", {{concat({atLimit, frame3}), {"F4", "F3"}, 0}}},
    };
    for (const ScanCase& c : cases) {
        VxlfFrameScanner scanner;
        for (std::size_t index = 0; index < c.pushes.size(); ++index) {
            const Push& push = c.pushes[index];
            EXPECT_EQ(describe(scanner.push(push.chunk)), push.results) << c.name << ", push " << index;
            EXPECT_EQ(scanner.bufferedBytes(), push.bufferedAfter) << c.name << ", push " << index;
        }
    }
    VxlfFrameScanner scanner;
    const auto results = scanner.push(fourGiB);
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results[0].errorCode, VxlfFrameError::InvalidField);
    // The over-limit header carries the same message decode gives for a payload length that is too
    // large.
    EXPECT_EQ(results[0].message, "VXLF payload length is too large.");
}

TEST(VxlfFrameScanner, FrameResultsCarryHeaderPayloadAndErrorsTheirMessage) {
    VxlfFrameScanner scanner;
    // Fields unused by a result kind keep defaults. A frame result holds InvalidField as its error
    // code with an empty message, and an error result has no payload and frame id 0.
    const auto results = scanner.push(concat({frame1, corruptedPayload(2), frame3}));
    ASSERT_EQ(describe(results), (std::vector<std::string>{"F1", "E5", "F3"}));
    EXPECT_EQ(results[0].header.width, 1920u);
    EXPECT_EQ(results[0].header.frameLength, frame1.size());
    EXPECT_EQ(results[0].payload, test::patternPayload(64, 1));
    EXPECT_EQ(results[0].droppedBytes, 0u);
    EXPECT_EQ(results[0].errorCode, VxlfFrameError::InvalidField);
    EXPECT_TRUE(results[0].message.empty());
    EXPECT_EQ(results[1].errorCode, VxlfFrameError::BadPayloadCrc);
    EXPECT_EQ(results[1].message, "Bad VXLF payload CRC.");
    EXPECT_TRUE(results[1].payload.empty());
    EXPECT_EQ(results[1].header.frameId, 0u);
    EXPECT_EQ(results[2].payload, test::patternPayload(64, 3));
}

// Frames and errors, and what is left at the end, must not depend on where the stream was cut; only how
// skipped bytes are reported may differ.
TEST(VxlfFrameScanner, ChunkingDoesNotChangeFramesOrErrors) {
    std::mt19937 random(7);
    // Each round joins twelve random pieces: junk holding magic prefixes, payload-damaged frames,
    // header-CRC-damaged frames of random payload size, or valid frames, which get two chances in
    // five.
    for (int round = 0; round < 40; ++round) {
        Bytes stream;
        for (int piece = 0; piece < 12; ++piece) {
            const std::uint64_t id = static_cast<std::uint64_t>(round * 100 + piece);
            switch (random() % 5) {
                case 0: stream = concat({stream, text("VXL?VX junk")}); break;
                case 1: stream = concat({stream, corruptedPayload(id)}); break;
                case 2: stream = concat({stream, corruptedHeaderCrc(random() % 300)}); break;
                default: stream = concat({stream, test::validFrameBytes(id, random() % 1000)}); break;
            }
        }
        // Cuts up to 199 bytes off the end, so the stream can stop inside a piece and leave a tail
        // to buffer.
        stream.resize(stream.size() - random() % 200);

        // One push of the whole stream gives the expected result. R tokens are removed on both
        // sides, because how skipped bytes are grouped depends on the cuts.
        VxlfFrameScanner whole;
        const auto expected = describe(whole.push(stream));
        std::vector<std::string> expectedKept;
        for (const std::string& token : expected) {
            if (token[0] != 'R') expectedKept.push_back(token);
        }
        VxlfFrameScanner chunked;
        std::vector<std::string> kept;
        for (std::size_t at = 0; at < stream.size();) {
            // Chunks are 1 to 400 bytes long, and the last one is trimmed to what remains.
            const std::size_t size = std::min<std::size_t>(1 + random() % 400, stream.size() - at);
            for (const std::string& token : describe(chunked.push(slice(stream, at, at + size)))) {
                if (token[0] != 'R') kept.push_back(token);
            }
            at += size;
        }
        EXPECT_EQ(kept, expectedKept) << "round " << round;
        // The held-back tail must be the same size however the stream was cut.
        EXPECT_EQ(chunked.bufferedBytes(), whole.bufferedBytes()) << "round " << round;
    }
}

}  // namespace
}  // namespace vexlor::xs
