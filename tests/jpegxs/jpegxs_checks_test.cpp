/*
 * Verifies checkJpegXsAccessUnit by taking a known-good 64x32 4:2:2 access unit and many
 * byte-level edits of it, then comparing the runtime_error text each one raises with the sentence
 * for the rule it breaks. Edits reach header fields through fixed offsets into that one vector, so
 * the offset constants hold only for p01. A second test varies the framed image metadata against
 * two codestreams. A third test admits every shared vector with a header built from its listed
 * size and chroma. failureOf turns a thrown runtime_error into its message and a pass into an
 * empty string, so every case is a plain string comparison.
 */
#include "jpegxs/jpegxs_checks.h"

#include <algorithm>
#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "jxs_test_vectors.h"

namespace vexlor::xs {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Linear search by exact name. An unknown name throws logic_error, which nothing here catches, so
// a misspelt vector name aborts the test instead of passing for a check failure.
const test::JxsVector& vectorNamed(const char* name) {
    for (const auto& vector : test::jxsVectors()) {
        if (std::string(vector.name) == name) {
            return vector;
        }
    }
    throw std::logic_error("no such vector");
}

// Offsets inside the p01 vector (64x32 4:2:2): SOC 0, CAP 2, PIH 8, CDT 36, WGT 46, SLH 110.
constexpr std::size_t kCap = 2, kPih = 8, kCdt = 36, kWgt = 46, kSlh = 110;

// Writes big-endian, high byte first: 0xFF15 lands as FF then 15. The caller must keep offset + 1
// inside bytes, because operator[] does no bounds check.
void putU16(Bytes& bytes, std::size_t offset, std::uint16_t value) {
    bytes[offset] = static_cast<std::uint8_t>(value >> 8);
    bytes[offset + 1] = static_cast<std::uint8_t>(value);
}

// Two big-endian halves, high half first, so 52 lands as 00 00 00 34.
void putU32(Bytes& bytes, std::size_t offset, std::uint32_t value) {
    putU16(bytes, offset, static_cast<std::uint16_t>(value >> 16));
    putU16(bytes, offset + 2, static_cast<std::uint16_t>(value));
}

// Only std::runtime_error is caught; anything else escapes and fails the test. The header defaults
// to null, which every edit case in the first test relies on.
std::string failureOf(const Bytes& unit, const VxlfFrameHeader* header = nullptr) {
    try {
        checkJpegXsAccessUnit(unit, header);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "";
}

// The tests pair chroma code 1 with 4:2:2 vectors and 2 with 4:4:4 ones. Fields not set here keep
// VxlfFrameHeader's own defaults.
VxlfFrameHeader frameHeader(std::uint32_t width, std::uint32_t height, std::uint8_t depth, std::uint8_t chroma) {
    VxlfFrameHeader header;
    header.width = width;
    header.height = height;
    header.bitDepth = depth;
    header.chromaCode = chroma;
    return header;
}

// edit takes the unit by value, so each case mutates its own copy and never disturbs the next one.
struct EditCase {
    const char* name;
    std::function<Bytes(Bytes)> edit;
    const char* message;
};

// The checker's text must match these sentences character for character, since whole strings are
// compared.
const char* const kBound = "JPEG XS access unit exceeds its byte bound.";
const char* const kTruncated = "Truncated JPEG XS marker.";
const char* const kBoundary = "JPEG XS access unit is missing its exact boundary markers.";
const char* const kOrder = "JPEG XS access unit has unsupported, repeated or reordered headers.";
const char* const kSegment = "JPEG XS header segment is truncated or exceeds its bound.";
const char* const kCapability = "JPEG XS capabilities header differs from the selected encoder contract.";
const char* const kPicture = "JPEG XS picture header requires exactly three untransformed components.";
const char* const kRate = "JPEG XS constant-rate length does not match its access unit.";
const char* const kComponents = "JPEG XS component table must declare matching ten-bit 4:2:2 or 4:4:4 planes.";
const char* const kWeights = "JPEG XS weight table is malformed.";
const char* const kSlice = "JPEG XS first slice header is malformed.";
const char* const kShape = "JPEG XS codestream shape, depth or chroma exceeds the native output contract.";

TEST(JpegXsChecks, RefusesEachBrokenRuleWithItsSentence) {
    const Bytes valid = test::readJxsVector(vectorNamed("p01_422_64x32_default"));
    // Guards the premise: if the unedited vector failed, none of the expected sentences below
    // would mean anything.
    ASSERT_EQ(failureOf(valid), "");
    // Empty and 0x2000001 bytes (32 MiB plus one) sit on either side of the accepted size range. A
    // lone 0xFF passes that rule but is too short for a two-byte marker.
    const EditCase cases[] = {
        {"empty", [](Bytes) { return Bytes{}; }, kBound},
        {"over 32 MiB", [](Bytes) { return Bytes(0x2000001, 0); }, kBound},
        {"one byte", [](Bytes) { return Bytes{0xFF}; }, kTruncated},
        {"SOC EOC only",
         [](Bytes) {
             // Correct boundary markers with nothing between them fail on header order, not on
             // boundaries.
             return Bytes{0xFF, 0x10, 0xFF, 0x11};
         },
         kOrder},
        {"SOC EOC then a byte",
         [](Bytes) {
             // One byte after the end marker turns the same pair into a boundary failure, so the
             // boundary rule is judged before header order.
             return Bytes{0xFF, 0x10, 0xFF, 0x11, 0x00};
         },
         kBoundary},
        {"no SOC",
         [](Bytes b) {
             // Overwrites the low byte of the leading marker, so the unit opens with FF 11 instead
             // of its start marker.
             b[1] = 0x11;
             return b;
         },
         kBoundary},
        {"trailing byte after EOC",
         [](Bytes b) {
             b.push_back(0);
             return b;
         },
         kBoundary},
        {"CAP body runs into the end", [](Bytes) { return Bytes{0xFF, 0x10, 0xFF, 0x50, 0x00, 0x04, 0xFF, 0x11}; },
         kTruncated},
        {"PIH before CAP",
         [](Bytes b) {
             // Moves PIH (bytes 8..35) to offset 2 and CAP (2..7) after it, keeping the length and
             // the end marker as they were.
             std::rotate(b.begin() + kCap, b.begin() + kPih, b.begin() + kCdt);
             return b;
         },
         kOrder},
        {"COM before SLH",
         [](Bytes b) {
             // Puts a comment marker where SLH's marker was, so something other than a slice
             // header follows WGT.
             putU16(b, kSlh, 0xFF15);
             return b;
         },
         kOrder},
        {"repeated WGT in place of SLH",
         [](Bytes b) {
             // 0xFF14 is the marker that already opened WGT at offset 46, so a second WGT appears.
             putU16(b, kSlh, 0xFF14);
             return b;
         },
         kOrder},
        {"segment length 1025",
         [](Bytes b) {
             // 1025 and the next case's 1 test the upper and lower sides of the segment-length
             // rule on CAP's length field.
             putU16(b, kCap + 2, 1025);
             return b;
         },
         kSegment},
        {"segment length 1",
         [](Bytes b) {
             putU16(b, kCap + 2, 1);
             return b;
         },
         kSegment},
        {"segment past the end",
         [](Bytes b) {
             // Cuts the unit to 52 bytes. WGT keeps its marker, its declared length of 62 and two
             // body bytes, and those two bytes become an end marker. Lcod is set to the new size,
             // so only the overrun segment is wrong.
             b.resize(kWgt + 6);
             b[kWgt + 4] = 0xFF;
             b[kWgt + 5] = 0x11;
             putU32(b, kPih + 4, static_cast<std::uint32_t>(b.size()));
             return b;
         },
         kSegment},
        {"CAP length 6",
         [](Bytes b) {
             // CAP spans 6 bytes up to PIH, so its length field holds 4. A value of 6 stays inside
             // the unit but breaks the capability contract.
             putU16(b, kCap + 2, 6);
             return b;
         },
         kCapability},
        {"PIH length 24",
         [](Bytes b) {
             // PIH runs from 8 to CDT at 36, a length of 26, so 24 is refused by the picture rule.
             putU16(b, kPih + 2, 24);
             return b;
         },
         kPicture},
        {"four components",
         [](Bytes b) {
             // The byte at kPih+20 is taken as the component count, which a valid unit keeps at
             // three.
             b[kPih + 20] = 4;
             return b;
         },
         kPicture},
        {"colour transform",
         [](Bytes b) {
             // Setting the byte at kPih+25 to 1 marks a colour transform, which is refused.
             b[kPih + 25] = 1;
             return b;
         },
         kPicture},
        {"Lcod zero",
         [](Bytes b) {
             // Lcod is the 32 bits after PIH's length field and must equal the unit's total size.
             // Both 0 and size + 1 miss it.
             putU32(b, kPih + 4, 0);
             return b;
         },
         kRate},
        {"Lcod one more",
         [](Bytes b) {
             putU32(b, kPih + 4, static_cast<std::uint32_t>(b.size() + 1));
             return b;
         },
         kRate},
        {"CDT length 10",
         [](Bytes b) {
             // CDT spans 36 to 46, so its valid length is 8.
             putU16(b, kCdt + 2, 10);
             return b;
         },
         kComponents},
        {"eight-bit luma",
         [](Bytes b) {
             // Component bytes come in pairs from kCdt+4, depth then sampling: luma at +4/+5 and
             // the two chroma planes at +6/+7 and +8/+9.
             b[kCdt + 4] = 8;
             return b;
         },
         kComponents},
        {"twelve-bit chroma",
         [](Bytes b) {
             b[kCdt + 8] = 12;
             return b;
         },
         kComponents},
        {"sub-sampled luma",
         [](Bytes b) {
             b[kCdt + 5] = 0x21;
             return b;
         },
         kComponents},
        {"4:2:0 chroma",
         [](Bytes b) {
             // Both chroma planes switch to 0x22 together, so the failure comes from the
             // subsampling itself and not from a mismatch between them.
             b[kCdt + 7] = 0x22;
             b[kCdt + 9] = 0x22;
             return b;
         },
         kComponents},
        {"chroma 0x21 then 0x11",
         [](Bytes b) {
             // Keeps the second plane at 0x21 and sets the third to 0x11, so the two chroma planes
             // disagree.
             b[kCdt + 9] = 0x11;
             return b;
         },
         kComponents},
        {"WGT length 5",
         [](Bytes b) {
             // WGT spans 46 to 110 with length 62. Lengths 5 and 2 are both refused as malformed.
             putU16(b, kWgt + 2, 5);
             return b;
         },
         kWeights},
        {"WGT length 2",
         [](Bytes b) {
             putU16(b, kWgt + 2, 2);
             return b;
         },
         kWeights},
        {"SLH length 6",
         [](Bytes b) {
             // SLH's length field holds 4, so 6 is refused. The next case shows the slice index at
             // kSlh+4 must start at 0.
             putU16(b, kSlh + 2, 6);
             return b;
         },
         kSlice},
        {"first slice numbered 1",
         [](Bytes b) {
             putU16(b, kSlh + 4, 1);
             return b;
         },
         kSlice},
        {"precinct length past the end",
         [](Bytes b) {
             // kSlh+6 is the top byte of the first precinct's 24-bit length. 0x0F makes it at
             // least 0x0F0000 = 983040 bytes, far past the unit, and the checker reports this with
             // the shape sentence.
             b[kSlh + 6] = 0x0F;
             return b;
         },
         kShape},
        {"second slice numbered 7",
         [](Bytes b) {
             // p01 has two slices of four precincts, each a 13-byte header and Lprc bytes.
             std::size_t offset = kSlh + 6;
             for (int precinct = 0; precinct < 4; ++precinct) {
                 // Each step reads the 24-bit big-endian precinct length and skips it plus the
                 // 13-byte header. After four steps, offset sits on the second SLH marker.
                 offset += 13 + (std::size_t{b[offset]} << 16 | std::size_t{b[offset + 1]} << 8 | b[offset + 2]);
             }
             // offset+4 and +5 hold the second SLH's slice index, and 7 goes into its low byte.
             b[offset + 5] = 7;
             return b;
         },
         kShape},
    };
    for (const EditCase& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // SCOPED_TRACE tags any mismatch with the case name, since several cases share one
        // sentence.
        EXPECT_EQ(failureOf(testCase.edit(valid)), testCase.message);
    }
}

TEST(JpegXsChecks, ComparesTheFramedMetadata) {
    const Bytes unit422 = test::readJxsVector(vectorNamed("p01_422_64x32_default"));
    const Bytes unit444 = test::readJxsVector(vectorNamed("p04_444_64x32_default"));
    const char* const mismatch = "JPEG XS codestream does not match its framed image metadata.";
    struct Case {
        const char* name;
        const Bytes* unit;
        VxlfFrameHeader header;
        const char* message;
    };
    // Width, height, bit depth and chroma code are each changed alone from a matching header, so
    // each mismatch isolates one field.
    const Case cases[] = {
        {"4:2:2 as framed", &unit422, frameHeader(64, 32, 10, 1), ""},
        {"4:4:4 as framed", &unit444, frameHeader(64, 32, 10, 2), ""},
        {"4:2:2 framed as 4:4:4", &unit422, frameHeader(64, 32, 10, 2), mismatch},
        {"4:4:4 framed as 4:2:2", &unit444, frameHeader(64, 32, 10, 1), mismatch},
        {"other width", &unit422, frameHeader(66, 32, 10, 1), mismatch},
        {"other height", &unit422, frameHeader(64, 31, 10, 1), mismatch},
        {"eight-bit frame", &unit422, frameHeader(64, 32, 8, 1), mismatch},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(failureOf(*testCase.unit, &testCase.header), testCase.message);
    }
}

TEST(JpegXsChecks, AdmitsEverySharedVector) {
    for (const test::JxsVector& vector : test::jxsVectors()) {
        SCOPED_TRACE(vector.name);
        // Every vector is framed as ten-bit, and the chroma code follows is444 with the same 1/2
        // pairing as the test above.
        const VxlfFrameHeader header = frameHeader(vector.width, vector.height, 10, vector.is444 ? 2 : 1);
        EXPECT_EQ(failureOf(test::readJxsVector(vector), &header), "");
    }
}

}  // namespace
}  // namespace vexlor::xs
