// Main-header parsing and writing, picture geometry, and decoding damaged codestreams.
#include <functional>

#include <gtest/gtest.h>

#include "jpegxs/codec/codestream_header.h"
#include "jpegxs/codec/geometry.h"
#include "jpegxs/codec/jxs_decoder.h"
#include "jpegxs/codec/jxs_error.h"
#include "jxs_test_vectors.h"

namespace vexlor::xs {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a 1920x1080 header with three 10-bit components, five horizontal levels and the given
// vertical level count; chroma is halved horizontally, and vertically as well when is420 is set.
// Tests start from it and edit single fields, so weightCount is derived last from
// jxsExistingBandCount to match whatever band set the layout yields.
JxsMainHeader header1080p(std::uint8_t levelsY, bool is420) {
    JxsMainHeader header;
    header.capabilityByteCount = 2;
    header.capabilityBytes = {0x00, 0x80};
    header.width = 1920;
    header.height = 1080;
    header.sliceHeight = 4;
    header.componentCount = 3;
    header.groupSize = 4;
    header.significanceGroupSize = 8;
    header.waveletBits = 20;
    header.fractionBits = 8;
    header.rawCountBits = 4;
    header.levelsX = 5;
    header.levelsY = levelsY;
    header.rawModeSwitch = true;
    header.components[0] = {10, 1, 1};
    // The third field is the vertical sampling factor, which the 4:2:0 decode case also sets to 2;
    // the first is the bit depth, as the 8-bit and 12-bit cases show.
    header.components[1] = header.components[2] = {10, 2, static_cast<std::uint8_t>(is420 ? 2 : 1)};
    header.weightCount = jxsExistingBandCount(header);
    return header;
}

// Each vector's header is parsed, then written again, and the writer's output must equal the
// vector's bytes up to firstSliceOffset, so everything before the first slice comes back
// unchanged.
TEST(JxsCodestream, HeaderWritesBackByteForByte) {
    for (const test::JxsVector& vector : test::jxsVectors()) {
        SCOPED_TRACE(vector.name);
        const Bytes codestream = test::readJxsVector(vector);
        const JxsMainHeader header = parseJxsMainHeader(codestream);
        EXPECT_EQ(header.width, vector.width);
        EXPECT_EQ(header.codestreamBytes, codestream.size());
        const Bytes written = writeJxsMainHeader(header);
        EXPECT_EQ(written,
                  Bytes(codestream.begin(), codestream.begin() + static_cast<std::ptrdiff_t>(header.firstSliceOffset)));
    }
    // Optional segments survive the round trip too.
    JxsMainHeader header = header1080p(2, false);
    header.nonLinearity = JxsNonLinearity::quadratic;
    header.nltDcOffset = -1234;
    header.commentCount = 0;
    Bytes written = writeJxsMainHeader(header);
    // Two bytes 0xFF 0x20, the marker that zeroPicture opens every slice with, are appended so
    // that a slice start follows the header; firstSliceOffset must point at them, two bytes before
    // the end.
    written.insert(written.end(), {0xFF, 0x20});
    const JxsMainHeader parsed = parseJxsMainHeader(written);
    EXPECT_EQ(parsed.nonLinearity, JxsNonLinearity::quadratic);
    EXPECT_EQ(parsed.nltDcOffset, -1234);
    EXPECT_EQ(parsed.firstSliceOffset, written.size() - 2);
}

TEST(JxsCodestream, RefusesMalformedMainHeaders) {
    const Bytes valid = test::readJxsVector(test::jxsVectors().front());  // PIH at 8, CDT at 36, WGT at 46
    struct Case {
        const char* name;
        std::function<void(Bytes&)> edit;
    };
    // Every edit damages one field or marker of a known-good vector, and each must be refused with
    // JxsError rather than parsed.
    const Case cases[] = {
        {"no SOC", [](Bytes& b) { b[1] = 0x11; }},
        {"truncated inside PIH", [](Bytes& b) { b.resize(20); }},
        {"PIH length 24", [](Bytes& b) { b[11] = 24; }},
        {"zero width", [](Bytes& b) { b[20] = b[21] = 0; }},
        {"zero slice height", [](Bytes& b) { b[26] = b[27] = 0; }},
        {"eight coefficients per group", [](Bytes& b) { b[29] = 8; }},
        {"Bw 20 with Fq 6", [](Bytes& b) { b[32] = 0x64; }},
        {"NL,y above NL,x", [](Bytes& b) { b[34] = 0x13; }},
        {"six horizontal levels", [](Bytes& b) { b[34] = 0x62; }},
        {"reserved quantizer", [](Bytes& b) { b[35] = 0x60; }},
        {"bit depth 7", [](Bytes& b) { b[40] = 7; }},
        {"sub-sampling 3", [](Bytes& b) { b[41] = 0x31; }},
        {"weights one short", [](Bytes& b) { b[49] = 60; }},
        {"unknown marker before SLH",
         [](Bytes& b) {
             b[110] = 0xFF;
             b[111] = 0x30;
         }},
        {"repeated CDT",
         [](Bytes& b) {
             // The WGT marker at 46 is overwritten, so the segment after CDT repeats CDT's marker
             // instead of giving the weights.
             b[46] = 0xFF;
             b[47] = 0x13;
         }},
        {"chroma too narrow for five levels",
         [](Bytes& b) {
             // Only the width bytes change and every other field stays valid, so the refusal must
             // come from the narrow chroma against the level count.
             b[20] = 0;
             b[21] = 32;
         }},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // A fresh copy for each case keeps edits from piling up, so each expected throw is caused
        // by one edit alone.
        Bytes bytes = valid;
        testCase.edit(bytes);
        EXPECT_THROW(parseJxsMainHeader(bytes), JxsError);
    }
}

// With levelsY 2 a precinct spans 4 picture lines, so 1080 lines give 270 precinct rows;
// sliceHeight 4 counts precincts, so 270 / 4 rounds up to 68 slices, the last holding only two
// rows. Ten band types times three components give 30 bands, all present in 4:2:2.
TEST(JxsCodestream, GeometryOf1080p422) {
    const JxsGeometry geometry = buildJxsGeometry(header1080p(2, false));
    EXPECT_EQ(geometry.bandCount, 30);
    EXPECT_EQ(geometry.existingBandCount, 30);
    EXPECT_EQ(geometry.precinctRows, 270u);
    EXPECT_EQ(geometry.sliceCount, 68u);
    EXPECT_EQ(geometry.precinctHeaderBytes, 13u);
    EXPECT_EQ(geometry.packets.size(), 10u);
    // Luma and chroma band sizes and lines per precinct, by band type.
    const std::uint32_t widths[10] = {60, 60, 120, 240, 480, 480, 480, 960, 960, 960};
    // LL is 1920 >> 5 = 60 wide after five horizontal levels. Band height divided by the 270
    // precinct rows gives the lines per precinct checked below: 270 / 270 = 1 for types 0 to 6,
    // and 540 / 270 = 2 for types 7 to 9.
    const std::uint32_t heights[10] = {270, 270, 270, 270, 270, 270, 270, 540, 540, 540};
    for (std::uint8_t type = 0; type < 10; ++type) {
        SCOPED_TRACE(static_cast<int>(type));
        // Bands are interleaved by component at index 3 * type + component, so 3 * type + 1 is the
        // first chroma band of the same type; it is half as wide because chroma is sampled 2
        // horizontally.
        const JxsBandGeometry& luma = geometry.bands[3 * type];
        const JxsBandGeometry& chroma = geometry.bands[3 * type + 1];
        EXPECT_EQ(luma.width, widths[type]);
        EXPECT_EQ(luma.height, heights[type]);
        EXPECT_EQ(chroma.width, widths[type] / 2);
        EXPECT_EQ(luma.linesPerPrecinct, type >= 7 ? 2 : 1);
    }
    EXPECT_EQ(geometry.packets[0].lines.size(), 12u);  // line 0 of LL, H5, H4, H3 of all components
    EXPECT_EQ(geometry.packets[9].lines.size(), 3u);
    EXPECT_EQ(geometry.packets[9].lines[0].line, 1);
}

TEST(JxsCodestream, GeometryOf420DropsTheMissingChromaBands) {
    const JxsMainHeader header = header1080p(2, true);
    // 26 of 30 means four bands vanish: two band types in each of the two chroma components.
    EXPECT_EQ(jxsExistingBandCount(header), 26);
    const JxsGeometry geometry = buildJxsGeometry(header);
    // By 3 * type + component, index 16 is component 1 of type 5 and index 20 is component 2 of
    // type 6.
    EXPECT_FALSE(geometry.bands[16].exists);
    EXPECT_FALSE(geometry.bands[20].exists);
    EXPECT_EQ(geometry.bands[13].kind, JxsBandKind::horizontalHigh);  // chroma level 2 is horizontal only
    // Packets 2, 3 and 7..9 carry luma only.
    EXPECT_EQ(geometry.packets[2].lines.size(), 1u);
    // Packet 4 keeps one line for each of the three components, because its band type still exists
    // in 4:2:0 chroma.
    EXPECT_EQ(geometry.packets[4].lines.size(), 3u);
    EXPECT_EQ(geometry.packets[7].lines.size(), 1u);
}

// A picture whose every coefficient is zero, for any layout: each packet raw-coded with all bit-plane
// counts 0 and Q = R = 0, so it decodes to the mid level of the output curve.
Bytes zeroPicture(const JxsMainHeader& header) {
    // The codestream is the written main header, then the slices in order, then a closing marker;
    // every precinct is derived from the geometry alone, so any header that buildJxsGeometry
    // accepts gets a matching body.
    Bytes out = writeJxsMainHeader(header);
    const JxsGeometry geometry = buildJxsGeometry(header);
    // Writes the low 16 bits with the high byte first, the byte order used for every marker and
    // length here.
    const auto put16 = [&](Bytes& bytes, std::uint32_t value) {
        bytes.push_back(static_cast<std::uint8_t>(value >> 8));
        bytes.push_back(static_cast<std::uint8_t>(value));
    };
    for (std::uint32_t slice = 0; slice < geometry.sliceCount; ++slice) {
        // Each slice header is marker 0xFF20, then length 4, then the slice index.
        put16(out, 0xFF20);
        put16(out, 4);
        put16(out, slice);
        // The last slice is clamped to the precinct row count: with 270 rows and 4 per slice,
        // slice 67 covers rows 268 and 269 only.
        const std::uint32_t endRow = std::min((slice + 1) * geometry.sliceRows, geometry.precinctRows);
        for (std::uint32_t row = slice * geometry.sliceRows; row < endRow; ++row) {
            for (std::uint32_t column = 0; column < geometry.precinctColumns; ++column) {
                Bytes body;
                // A packet's coefficient groups of four are summed over its lines that exist in
                // this precinct row and column; a band 60 wide gives (60 + 3) / 4 = 15 groups. A
                // line past linesInRow, as in a short last row, or a line with zero width in this
                // column adds nothing.
                for (const JxsPacketLayout& packet : geometry.packets) {
                    std::size_t groups = 0;
                    bool present = false;
                    for (const JxsPacketLine& line : packet.lines) {
                        const std::uint32_t width = geometry.column(column, line.band).width;
                        if (line.line < geometry.linesInRow(line.band, row) && width > 0) {
                            present = true;
                            groups += (width + 3) / 4;
                        }
                    }
                    // A packet with no present line is left out of the body entirely, not written
                    // empty.
                    if (!present) {
                        continue;
                    }
                    // Raw counts take 4 bits per group, rounded up to whole bytes: 15 groups are
                    // 60 bits, so 8 bytes.
                    const std::uint64_t countBytes = (4 * groups + 7) / 8;
                    // Dr = 1, Ldat = 0, Lcnt, Lsgn = 0, in the short or the long form.
                    const unsigned dataBits = geometry.packetHeaderBytes == 7 ? 20 : 15;
                    const unsigned countBits = geometry.packetHeaderBytes == 7 ? 20 : 13;
                    const unsigned signBits = geometry.packetHeaderBytes == 7 ? 15 : 11;
                    // Dr sits above all three fields; Ldat and Lsgn stay zero, and Lcnt, the count
                    // byte length, is placed just above the sign field.
                    std::uint64_t word = std::uint64_t{1} << (dataBits + countBits + signBits);
                    word |= countBytes << signBits;
                    // Emits packetHeaderBytes bytes, most significant first.
                    for (int shift = 8 * static_cast<int>(geometry.packetHeaderBytes) - 8; shift >= 0; shift -= 8) {
                        body.push_back(static_cast<std::uint8_t>(word >> shift));
                    }
                    // All-zero count bytes give every group a bit-plane count of 0, so the packet
                    // needs no data or sign bytes.
                    body.insert(body.end(), countBytes, 0);
                }
                // The precinct header opens with the body length in 24 bits: the top byte first,
                // then the low 16 bits.
                out.push_back(static_cast<std::uint8_t>(body.size() >> 16));
                put16(out, static_cast<std::uint32_t>(body.size() & 0xFFFF));
                out.insert(out.end(), geometry.precinctHeaderBytes - 3, 0);  // Q, R, every D zero
                out.insert(out.end(), body.begin(), body.end());
            }
        }
    }
    // Marker 0xFF11 follows the last precinct directly; the caller checks that decoding accounts
    // for every byte up to it.
    put16(out, 0xFF11);
    return out;
}

// Each case edits the 1080p 4:2:2 header, builds a zero picture for it and decodes it; all-zero
// coefficients must come out as one flat value per plane, 512 being mid-scale for 10 bits, 128 for
// 8 bits and 2048 for 12 bits.
TEST(JxsCodestream, DecodesLayoutsBeyondTheVectors) {
    struct Case {
        const char* name;
        std::function<void(JxsMainHeader&)> edit;
        std::uint16_t expected;
    };
    const auto sampling = [](JxsMainHeader& h, std::uint8_t count, JxsComponentInfo info) {
        h.componentCount = count;
        for (std::size_t i = 0; i < count; ++i) {
            h.components[i] = info;
        }
    };
    const Case cases[] = {
        {"4:2:2 in four precinct columns",
         [](JxsMainHeader& h) {
             h.height = 64;
             h.precinctWidth = 1;
         },
         512},
        {"4:2:0",
         [](JxsMainHeader& h) {
             h.width = 256;
             h.height = 64;
             h.components[1].sy = h.components[2].sy = 2;
         },
         512},
        {"one 8-bit component, odd size, 3/1 levels",
         [&](JxsMainHeader& h) {
             sampling(h, 1, {8, 1, 1});
             h.width = 101;
             h.height = 21;
             h.levelsX = 3;
             h.levelsY = 1;
         },
         128},
        {"lossless 12-bit 4:4:4",
         [&](JxsMainHeader& h) {
             sampling(h, 3, {12, 1, 1});
             h.width = 64;
             h.height = 16;
             h.waveletBits = 12;
             h.fractionBits = 0;
         },
         2048},
        {"four components, the last not transformed",
         [&](JxsMainHeader& h) {
             sampling(h, 4, {10, 1, 1});
             h.width = 64;
             h.height = 16;
             h.suppressedComponents = 1;
         },
         512},
        {"quadratic output curve",
         [](JxsMainHeader& h) {
             h.height = 16;
             h.nonLinearity = JxsNonLinearity::quadratic;
             h.nltDcOffset = 10;
         },
         266},
        {"long packet headers, slices of one row",
         [](JxsMainHeader& h) {
             h.height = 24;
             h.longHeaders = true;
             h.sliceHeight = 1;
         },
         512},
    };
    // One decoder serves every case in turn, so state left by one layout must not change the
    // output for the next.
    JxsDecoder decoder(JxsDecoderSettings{.threadCount = 2});
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        JxsMainHeader header = header1080p(2, false);
        testCase.edit(header);
        // Recomputed after the edit, because component count, sampling and levels all change how
        // many bands exist.
        header.weightCount = jxsExistingBandCount(header);
        const Bytes codestream = zeroPicture(header);
        JxsPicture picture;
        ASSERT_NO_THROW(decoder.decode(codestream, picture));
        EXPECT_EQ(picture.info.codestreamBytes, codestream.size());
        for (std::size_t component = 0; component < header.componentCount; ++component) {
            const auto& plane = picture.planes[component];
            // The plane must be exactly the byte size that the picture info reports; samples are
            // read as two bytes each below.
            ASSERT_EQ(plane.size(), std::size_t{picture.info.components[component].byteSize});
            bool flat = true;
            // Samples are read as little-endian 16-bit pairs; the i + 1 bound stops before a
            // trailing odd byte.
            for (std::size_t i = 0; i + 1 < plane.size(); i += 2) {
                flat = flat && (plane[i] | plane[i + 1] << 8) == testCase.expected;
            }
            EXPECT_TRUE(flat) << "component " << component;
        }
    }
}

// maxPixels limits pictures to 1 << 20 = 1048576 pixels, which bounds what a damaged size field
// can ask of the decoder.
TEST(JxsCodestream, DamagedCodestreamsDecodeOrFailCleanly) {
    JxsDecoder decoder(JxsDecoderSettings{.threadCount = 2, .maxPixels = 1u << 20});
    JxsPicture picture;
    for (const char* name : {"p01_422_64x32_default", "p09_422_128x48_signs1", "p07_422_128x48_vpred1"}) {
        SCOPED_TRACE(name);
        Bytes valid;
        // If no vector has the name, valid stays empty and both loops below do nothing for it.
        for (const auto& vector : test::jxsVectors()) {
            if (std::string(vector.name) == name) {
                valid = test::readJxsVector(vector);
            }
        }
        std::size_t failures = 0;
        // Every strict prefix, from empty to one byte short, must throw JxsError.
        for (std::size_t length = 0; length < valid.size(); ++length) {
            try {
                decoder.decode(std::span(valid).first(length), picture);
            } catch (const JxsError&) {
                ++failures;
            }
        }
        EXPECT_EQ(failures, valid.size());  // every cut loses the EOC at least
        for (std::size_t offset = 0; offset < valid.size(); ++offset) {
            // Flips the lowest bit, then the highest bit, then all bits at every offset; decoding
            // may succeed or throw JxsError, but any other exception fails the test.
            for (const std::uint8_t mask : {0x01, 0x80, 0xFF}) {
                Bytes damaged = valid;
                damaged[offset] ^= mask;
                try {
                    decoder.decode(damaged, picture);
                } catch (const JxsError&) {
                }
            }
        }
    }
    // The decoder is unharmed.
    decoder.decode(test::readJxsVector(test::jxsVectors().front()), picture);
    // After all the damaged input, the same decoder must still decode the first vector to its
    // 64-pixel width.
    EXPECT_EQ(picture.info.width, 64u);
}

}  // namespace
}  // namespace vexlor::xs
