/*
 * Tests the VXLF frame codec: encoding a header and payload into a 128-byte header followed by the
 * payload, decoding those bytes back, and the field validation both directions share. Decode tests
 * damage one spot of a valid frame. Where a later field check has to be reached, they reseal the
 * header CRC first, so each case shows which check fires first. Other tests show that reserved and
 * padding bytes are ignored and written back as zero, that edge values are accepted, and what the
 * name lookups return for error, chroma, pixel format and colour range codes.
 */
#include "wire/vxlf_frame.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "wire/crc32.h"
#include "wire/wire_test_bytes.h"
#include "wire/wire_test_frames.h"

namespace vexlor::xs {
namespace {

using Bytes = std::vector<std::uint8_t>;

using test::getLe;
using test::putLe;

// Stores a freshly computed header CRC at offset 92. A header field changed on purpose then passes
// the CRC check and is judged by the field checks instead.
void resealHeader(Bytes& bytes) {
    putLe(bytes, 92, vxlfHeaderCrc(std::span<const std::uint8_t>(bytes.data(), 128)), 4);
}

TEST(VxlfFrame, EncodesTheWireLayoutAndDecodesItBack) {
    VxlfFrameHeader header = test::validFrameHeader(0x0102030405060708ull);
    header.flags = 0xBEEF;
    header.timestamp = 0x1122334455667788ull;
    header.colorPrimariesCode = 9;  // not the codec's business
    const Bytes payload = test::patternPayload(300);
    const Bytes bytes = encodeVxlfFrame(header, payload);

    // 128 header bytes plus the 300-byte payload.
    ASSERT_EQ(bytes.size(), 428u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "VXLF");
    EXPECT_EQ(bytes[4], 1);
    EXPECT_EQ(bytes[5], 128);
    EXPECT_EQ(getLe(bytes, 6, 2), 0xBEEFu);
    // Byte 8 holds the profile id length (11 for main-422-10) and bytes 9 to 19 the text. Byte 20,
    // just past the text, is zero padding.
    EXPECT_EQ(bytes[8], header.profileId.size());
    EXPECT_EQ(std::string(bytes.begin() + 9, bytes.begin() + 9 + 11), "main-422-10");
    EXPECT_EQ(bytes[20], 0);
    EXPECT_EQ(getLe(bytes, 40, 8), 0x0102030405060708ull);
    EXPECT_EQ(getLe(bytes, 48, 8), 0x1122334455667788ull);
    EXPECT_EQ(getLe(bytes, 64, 4), 1920u);
    EXPECT_EQ(bytes[75], 9);
    EXPECT_EQ(getLe(bytes, 80, 8), 300u);
    // Offset 88 carries the CRC of the payload alone, while offset 92 carries the header CRC over
    // the full 128 header bytes as written.
    EXPECT_EQ(getLe(bytes, 88, 4), crc32(payload));
    EXPECT_EQ(getLe(bytes, 92, 4), vxlfHeaderCrc(std::span<const std::uint8_t>(bytes.data(), 128)));
    EXPECT_EQ(Bytes(bytes.begin() + 128, bytes.end()), payload);

    Bytes withTrailer = bytes;
    // Five extra bytes after the frame, including a magic, are ignored: frameLength stays 428 and
    // the payload is unchanged.
    withTrailer.insert(withTrailer.end(), {'V', 'X', 'L', 'F', 0xFF});
    const VxlfFrame frame = decodeVxlfFrame(withTrailer);
    EXPECT_EQ(frame.header.profileId, header.profileId);
    EXPECT_EQ(frame.header.frameId, header.frameId);
    EXPECT_EQ(frame.header.timestamp, header.timestamp);
    EXPECT_EQ(frame.header.flags, 0xBEEF);
    EXPECT_EQ(frame.header.colorPrimariesCode, 9);
    EXPECT_EQ(frame.header.headerLength, 128);
    EXPECT_EQ(frame.header.payloadLength, 300u);
    EXPECT_EQ(frame.header.frameLength, 428u);
    EXPECT_EQ(frame.header.payloadCrc, crc32(payload));
    EXPECT_EQ(frame.payload, payload);
    // Re-encoding the decoded frame gives back the original 428 bytes without the trailer.
    EXPECT_EQ(encodeVxlfFrame(frame), bytes);
}

TEST(VxlfFrame, ReservedBytesAndProfilePaddingAreIgnoredAndComeBackZero) {
    Bytes bytes = test::validFrameBytes();
    // Bytes 79 and 100 are reserved and byte 38 is profile padding. After a reseal the frame still
    // decodes, and re-encoding writes zeros there, matching a frame that was never touched.
    bytes[79] = 0xAA;
    bytes[100] = 0xBB;
    bytes[38] = 0xCC;  // profile padding
    resealHeader(bytes);
    const VxlfFrame frame = decodeVxlfFrame(bytes);
    EXPECT_EQ(frame.header.profileId, "main-422-10");
    EXPECT_EQ(encodeVxlfFrame(frame), test::validFrameBytes());
}

TEST(VxlfFrame, AcceptsTheBoundaryValues) {
    struct Case {
        const char* name;
        std::function<void(VxlfFrameHeader&)> change;
        std::size_t payloadSize;
    };
    // Each case moves a valid header to one edge the checks must still accept. It then requires
    // decode to succeed and re-encode to reproduce the same bytes.
    const std::vector<Case> cases = {
        {"empty profile", [](VxlfFrameHeader& h) { h.profileId.clear(); }, 10},
        {"31-byte profile", [](VxlfFrameHeader& h) { h.profileId = std::string(31, 'p'); }, 10},
        {"12 bits naming yuv422p10le", [](VxlfFrameHeader& h) { h.bitDepth = 12; }, 10},
        {"full range", [](VxlfFrameHeader& h) { h.colorRangeCode = 2; }, 10},
        {"4:4:4 12-bit",
         [](VxlfFrameHeader& h) {
             h.chromaCode = 2;
             h.pixelFormatCode = 3;
         },
         10},
        {"empty payload", [](VxlfFrameHeader&) {}, 0},
    };
    for (const Case& c : cases) {
        VxlfFrameHeader header = test::validFrameHeader();
        c.change(header);
        const Bytes bytes = encodeVxlfFrame(header, test::patternPayload(c.payloadSize));
        const VxlfFrame frame = decodeVxlfFrame(bytes);
        EXPECT_EQ(frame.header.profileId, header.profileId) << c.name;
        EXPECT_EQ(frame.payload.size(), c.payloadSize) << c.name;
        EXPECT_EQ(encodeVxlfFrame(frame), bytes) << c.name;
    }
    // An empty payload gets a payload CRC of 0 at offset 88, the same as crc32 of no bytes.
    EXPECT_EQ(getLe(encodeVxlfFrame(test::validFrameHeader(), {}), 88, 4), 0u);
}

// One kind of damage to a valid frame, plus the error code and message decode must then report.
struct DecodeCase {
    const char* name;
    std::function<void(Bytes&)> damage;
    bool reseal;  // recompute the header CRC so the damage reaches the later checks
    VxlfFrameError code;
    const char* message;
};

TEST(VxlfFrame, DecodeReportsTheFirstFailingCheck) {
    // The all-zero 127-byte case shows that length is checked before magic. Changing byte 40
    // without a reseal is caught by the header CRC, not by a field check. A payload length of 2^64
    // - 128 plus the 128 header bytes would wrap to 0, yet it is reported as too large. A payload
    // one byte short reports IncompletePayload, not a payload CRC error.
    const std::vector<DecodeCase> cases = {
        {"127 bytes", [](Bytes& b) { b.resize(127); }, false, VxlfFrameError::IncompleteHeader,
         "Need 128 bytes for VXLF header."},
        {"127 bytes of anything", [](Bytes& b) { b.assign(127, 0); }, false, VxlfFrameError::IncompleteHeader,
         "Need 128 bytes for VXLF header."},
        {"magic", [](Bytes& b) { b[3] = 'G'; }, true, VxlfFrameError::BadMagic, "Expected VXLF frame magic."},
        {"version 2", [](Bytes& b) { b[4] = 2; }, true, VxlfFrameError::UnsupportedVersion,
         "Unsupported VXLF frame version."},
        {"header length 192", [](Bytes& b) { b[5] = 192; }, true, VxlfFrameError::UnsupportedHeaderLength,
         "Unsupported VXLF header length."},
        {"header CRC", [](Bytes& b) { b[92] ^= 1; }, false, VxlfFrameError::BadHeaderCrc, "Bad VXLF header CRC."},
        {"field changed under the CRC", [](Bytes& b) { b[40] ^= 1; }, false, VxlfFrameError::BadHeaderCrc,
         "Bad VXLF header CRC."},
        {"profile length 32", [](Bytes& b) { b[8] = 32; }, true, VxlfFrameError::InvalidField,
         "Invalid VXLF profile id length."},
        {"payload length 2^64-128", [](Bytes& b) { putLe(b, 80, ~0ull - 127, 8); }, true, VxlfFrameError::InvalidField,
         "VXLF payload length is too large."},
        {"fps 0 and width 0",
         [](Bytes& b) {
             // Both fps and width are zeroed, and the fps message is the one reported, so the fps
             // check comes before the width/height check.
             putLe(b, 56, 0, 4);
             putLe(b, 64, 0, 4);
         },
         true, VxlfFrameError::InvalidField, "VXLF fps numerator/denominator must be non-zero."},
        {"fps denominator 0", [](Bytes& b) { putLe(b, 60, 0, 4); }, true, VxlfFrameError::InvalidField,
         "VXLF fps numerator/denominator must be non-zero."},
        {"height 0", [](Bytes& b) { putLe(b, 68, 0, 4); }, true, VxlfFrameError::InvalidField,
         "VXLF width/height must be non-zero."},
        {"bit depth 8", [](Bytes& b) { b[72] = 8; }, true, VxlfFrameError::InvalidField, "Unsupported VXLF bit depth."},
        {"chroma 3", [](Bytes& b) { b[73] = 3; }, true, VxlfFrameError::InvalidField, "Unsupported VXLF chroma code."},
        {"pixel format 0", [](Bytes& b) { b[74] = 0; }, true, VxlfFrameError::InvalidField,
         "Unsupported VXLF pixel format code."},
        {"pixel format 4", [](Bytes& b) { b[74] = 4; }, true, VxlfFrameError::InvalidField,
         "Unsupported VXLF pixel format code."},
        {"color range 3", [](Bytes& b) { b[78] = 3; }, true, VxlfFrameError::InvalidField,
         "Unsupported VXLF color range code."},
        {"payload byte", [](Bytes& b) { b[130] ^= 0x40; }, false, VxlfFrameError::BadPayloadCrc,
         "Bad VXLF payload CRC."},
        {"payload one byte short", [](Bytes& b) { b.pop_back(); }, false, VxlfFrameError::IncompletePayload,
         "Need a complete VXLF payload before decode."},
        {"header only", [](Bytes& b) { b.resize(128); }, false, VxlfFrameError::IncompletePayload,
         "Need a complete VXLF payload before decode."},
    };
    // Every case starts from a fresh valid frame. Any reseal comes after the damage, so only the
    // damaged field is wrong.
    for (const DecodeCase& c : cases) {
        Bytes bytes = test::validFrameBytes();
        c.damage(bytes);
        if (c.reseal) {
            resealHeader(bytes);
        }
        try {
            decodeVxlfFrame(bytes);
            // Reaching this line means the damaged frame was accepted.
            ADD_FAILURE() << c.name << ": decoded";
        } catch (const DecodeFailure& failure) {
            EXPECT_EQ(failure.code(), c.code) << c.name;
            EXPECT_STREQ(failure.what(), c.message) << c.name;
            // The error code, what() and message() must all agree for every case.
            EXPECT_EQ(failure.message(), c.message) << c.name;
        }
    }
}

// The encoder runs the same field validation as decode and throws DecodeFailure instead of
// returning bytes; pixel format code 4 is out of range.
TEST(VxlfFrame, EncoderValidatesBeforeWriting) {
    VxlfFrameHeader header = test::validFrameHeader();
    header.pixelFormatCode = 4;
    try {
        encodeVxlfFrame(header, {});
        ADD_FAILURE() << "encoded";
    } catch (const DecodeFailure& failure) {
        EXPECT_EQ(failure.code(), VxlfFrameError::InvalidField);
        EXPECT_STREQ(failure.what(), "Unsupported VXLF pixel format code.");
    }
    EXPECT_THROW(validateVxlfFrameHeader(header), DecodeFailure);

    header = test::validFrameHeader();
    header.profileId = std::string(32, 'p');
    // A 32-byte profile cannot fit the 31-byte limit. Encode throws a plain runtime_error, and the
    // first catch fails the test if it is a DecodeFailure instead.
    try {
        encodeVxlfFrame(header, {});
        ADD_FAILURE() << "encoded";
    } catch (const DecodeFailure&) {
        ADD_FAILURE() << "a profile that is too long is not a field check";
    } catch (const std::runtime_error& failure) {
        EXPECT_STREQ(failure.what(), "VXLF profile id exceeds 31 bytes.");
    }
}

TEST(VxlfFrame, NameTables) {
    // Codes 0 to 7 each have a name; 8 and any larger value, up to 0xFFFFFFFF, map to UNKNOWN.
    const std::vector<std::pair<std::uint32_t, const char*>> errors = {
        {0, "INCOMPLETE_HEADER"},         {1, "BAD_MAGIC"},      {2, "UNSUPPORTED_VERSION"},
        {3, "UNSUPPORTED_HEADER_LENGTH"}, {4, "BAD_HEADER_CRC"}, {5, "BAD_PAYLOAD_CRC"},
        {6, "INCOMPLETE_PAYLOAD"},        {7, "INVALID_FIELD"},  {8, "UNKNOWN"},
        {0xFFFFFFFFu, "UNKNOWN"},
    };
    for (const auto& [code, name] : errors) {
        EXPECT_EQ(frameErrorName(static_cast<VxlfFrameError>(code)), name) << code;
    }
    // Codes 0 and 4 are unknown in all three tables, and code 3 has a name only as a pixel format.
    const std::vector<std::vector<std::string>> codes = {
        // code 0..4: chroma, pixel format, colour range
        {"unknown", "unknown", "unknown"},     {"4:2:2", "yuv422p10le", "limited"}, {"4:4:4", "yuv444p10le", "full"},
        {"unknown", "yuv444p12le", "unknown"}, {"unknown", "unknown", "unknown"},
    };
    for (std::uint8_t code = 0; code < codes.size(); ++code) {
        EXPECT_EQ(chromaName(code), codes[code][0]) << int{code};
        EXPECT_EQ(pixelFormatName(code), codes[code][1]) << int{code};
        EXPECT_EQ(colorRangeName(code), codes[code][2]) << int{code};
    }
    EXPECT_EQ(pixelFormatName(255), "unknown");
}

}  // namespace
}  // namespace vexlor::xs
