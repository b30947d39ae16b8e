/*
 * Reads and writes the main header of a JPEG XS codestream, from SOC up to the first SLH marker.
 * parseJxsMainHeader walks the marker segments with a bounds-checked big-endian SegmentReader.
 * Each segment body gets its own reader, limited to that segment's length, and goes to a
 * per-segment function that fills JxsMainHeader and rejects unsupported values. Rules that combine
 * several segments are checked once all of them are read. writeJxsMainHeader emits the same fields
 * in the order the parser requires.
 */
#include "jpegxs/codec/codestream_header.h"

#include "jpegxs/codec/geometry.h"
#include "jpegxs/codec/jxs_error.h"

namespace vexlor::xs {
namespace {

// Big-endian cursor over a byte span. Every read first checks the remaining length and throws
// JxsError rather than reading past the span, so a reader built on one segment body cannot reach
// into the next segment.
class SegmentReader {
public:
    explicit SegmentReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::size_t remaining() const { return bytes_.size() - position_; }
    std::size_t position() const { return position_; }

    std::uint8_t u8() {
        require(1);
        return bytes_[position_++];
    }
    std::uint16_t u16() {
        require(2);
        const auto value = static_cast<std::uint16_t>(bytes_[position_] << 8 | bytes_[position_ + 1]);
        position_ += 2;
        return value;
    }
    std::uint32_t u32() {
        // The high half is read in its own statement so that it is surely the first word consumed.
        // Inside one expression the two u16 calls could run in either order.
        const std::uint32_t high = u16();
        return high << 16 | u16();
    }
    void skip(std::size_t count) {
        require(count);
        position_ += count;
    }

private:
    void require(std::size_t count) const {
        if (remaining() < count) {
            throw JxsError("JPEG XS codestream ends inside its main header.");
        }
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

// Keeps at most two capability bytes (16 bits) and their count. hasCapability treats bits beyond
// the stored count as clear, so a shorter CAP simply lacks the higher capabilities. An empty body
// leaves the count at 0.
void readCap(SegmentReader& body, std::size_t bodyBytes, JxsMainHeader& header) {
    if (bodyBytes > header.capabilityBytes.size()) {
        throw JxsError("JPEG XS capabilities segment carries more than 16 capability bits.");
    }
    header.capabilityByteCount = static_cast<std::uint8_t>(bodyBytes);
    for (std::size_t index = 0; index < bodyBytes; ++index) {
        header.capabilityBytes[index] = body.u8();
    }
}

// Reads the 24-byte PIH body: one u32, six u16 and eight u8 fields, several of which pack
// sub-fields into nibbles or bits. The caller has already checked the length, so these reads
// cannot run out. The function then rejects every combination this codec does not handle.
void readPih(SegmentReader& body, JxsMainHeader& header) {
    header.codestreamBytes = body.u32();
    header.profile = body.u16();
    header.level = body.u16();
    header.width = body.u16();
    header.height = body.u16();
    header.precinctWidth = body.u16();
    header.sliceHeight = body.u16();
    header.componentCount = body.u8();
    header.groupSize = body.u8();
    header.significanceGroupSize = body.u8();
    header.waveletBits = body.u8();
    const std::uint8_t fqBr = body.u8();
    header.fractionBits = fqBr >> 4;
    header.rawCountBits = fqBr & 0x0F;
    const std::uint8_t modes = body.u8();
    header.sliceMode = modes >> 7;
    header.progressionOrder = (modes >> 4) & 0x07;
    header.colourTransform = modes & 0x0F;
    const std::uint8_t levels = body.u8();
    header.levelsX = levels >> 4;
    header.levelsY = levels & 0x0F;
    // Bit 7 is long headers, bit 6 the raw-mode switch, bits 4-5 the quantizer, bits 2-3 sign
    // packing and bits 0-1 run mode. The two bytes before it split into nibbles the same way.
    const std::uint8_t coding = body.u8();
    header.longHeaders = (coding & 0x80) != 0;
    header.rawModeSwitch = (coding & 0x40) != 0;
    header.quantizer = (coding >> 4) & 0x03;
    header.signPacking = (coding >> 2) & 0x03;
    header.runMode = coding & 0x03;

    if (header.width == 0 || header.height == 0) {
        throw JxsError("JPEG XS picture header declares an empty picture.");
    }
    if (header.sliceHeight == 0) {
        throw JxsError("JPEG XS picture header declares a zero slice height.");
    }
    if (header.componentCount == 0 || header.componentCount > kJxsMaxComponents) {
        throw JxsError("JPEG XS picture header declares an unsupported component count.");
    }
    if (header.groupSize != 4 || header.significanceGroupSize == 0 || header.significanceGroupSize > 8 ||
        header.rawCountBits != 4) {
        throw JxsError("JPEG XS picture header declares unsupported code group sizes.");
    }
    // Fq 0 is accepted with any wavelet precision. Otherwise only Bw 18 with Fq 6, or Bw 20 with
    // Fq 8, passes.
    const bool precisionOk = header.fractionBits == 0 || (header.waveletBits == 18 && header.fractionBits == 6) ||
                             (header.waveletBits == 20 && header.fractionBits == 8);
    if (!precisionOk) {
        throw JxsError("JPEG XS picture header declares an unsupported wavelet precision.");
    }
    if (header.sliceMode != 0 || header.progressionOrder != 0) {
        throw JxsError("JPEG XS picture header declares a reserved slice mode or progression order.");
    }
    if (header.colourTransform != 0 && header.colourTransform != 1 && header.colourTransform != 3) {
        throw JxsError("JPEG XS picture header declares a reserved colour transform.");
    }
    // levelsY may not exceed levelsX: 5 horizontal with 2 vertical passes, while 1 horizontal with
    // 2 vertical fails.
    if (header.levelsX > 5 || header.levelsY > 2 || header.levelsY > header.levelsX) {
        throw JxsError("JPEG XS picture header declares unsupported decomposition levels.");
    }
    if (header.quantizer > 1 || header.signPacking > 1 || header.runMode > 1) {
        throw JxsError("JPEG XS picture header declares a reserved coding mode.");
    }
}

// Each component takes two bytes: the bit depth, then sx in the high nibble and sy in the low one.
// componentCount comes from PIH, which is always read first. The length check before the loop
// keeps every read inside the body.
void readCdt(SegmentReader& body, std::size_t bodyBytes, JxsMainHeader& header) {
    if (bodyBytes != 2u * header.componentCount) {
        throw JxsError("JPEG XS component table length does not match the component count.");
    }
    for (std::size_t index = 0; index < header.componentCount; ++index) {
        JxsComponentInfo& component = header.components[index];
        component.bitDepth = body.u8();
        const std::uint8_t sampling = body.u8();
        component.sx = sampling >> 4;
        component.sy = sampling & 0x0F;
        if (component.bitDepth < 8 || component.bitDepth > 16) {
            throw JxsError("JPEG XS component table declares an unsupported bit depth.");
        }
        if ((component.sx != 1 && component.sx != 2) || (component.sy != 1 && component.sy != 2)) {
            throw JxsError("JPEG XS component table declares unsupported sub-sampling.");
        }
    }
}

// Stores one gain/priority pair per two body bytes, up to kJxsMaxBands pairs. Whether the count
// matches the bands the picture has is checked later in checkHeaderConsistency, once the whole
// header is known.
void readWgt(SegmentReader& body, std::size_t bodyBytes, JxsMainHeader& header) {
    if (bodyBytes % 2 != 0 || bodyBytes / 2 > kJxsMaxBands) {
        throw JxsError("JPEG XS weights table has a malformed length.");
    }
    header.weightCount = static_cast<std::uint16_t>(bodyBytes / 2);
    for (std::size_t index = 0; index < header.weightCount; ++index) {
        header.weights[index].gain = body.u8();
        header.weights[index].priority = body.u8();
    }
}

// Type 1 needs a 3-byte body: the type byte and one u16. Type 2 needs 10 bytes: the type, two u32
// thresholds and one exponent byte. Any other type or length is rejected.
void readNlt(SegmentReader& body, std::size_t bodyBytes, JxsMainHeader& header) {
    if (bodyBytes < 1) {
        throw JxsError("JPEG XS non-linearity segment is malformed.");
    }
    const std::uint8_t type = body.u8();
    if (type == 1 && bodyBytes == 3) {
        const std::uint16_t offset = body.u16();
        header.nonLinearity = JxsNonLinearity::quadratic;
        // Decodes the u16 as two's complement: 0xFFFF gives 32767 - 32768 = -1, and 0x8001 gives
        // -32767.
        header.nltDcOffset = static_cast<std::int32_t>(offset & 0x7FFF) - ((offset & 0x8000) != 0 ? 32768 : 0);
    } else if (type == 2 && bodyBytes == 10) {
        header.nonLinearity = JxsNonLinearity::extended;
        header.nltThreshold1 = body.u32();
        header.nltThreshold2 = body.u32();
        header.nltExponent = body.u8();
        if (header.nltExponent > header.waveletBits) {
            throw JxsError("JPEG XS non-linearity segment is malformed.");
        }
    } else {
        throw JxsError("JPEG XS non-linearity segment is malformed.");
    }
}

// Runs after all segments are read, because its rules combine PIH, CDT, WGT and CWD fields.
// components[0] is filled because CDT has already been required.
void checkHeaderConsistency(const JxsMainHeader& header) {
    const std::uint8_t depth = header.components[0].bitDepth;
    for (std::size_t index = 0; index < header.componentCount; ++index) {
        const JxsComponentInfo& component = header.components[index];
        if (header.fractionBits == 0 && component.bitDepth != depth) {
            throw JxsError("JPEG XS lossless coding needs one bit depth for all components.");
        }
        if (component.bitDepth > header.waveletBits) {
            throw JxsError("JPEG XS component bit depth exceeds the wavelet precision.");
        }
        // The last suppressedComponents components are exempt from the next rule. With 3
        // components and 1 suppressed, index 2 gives 2 + 1 >= 3 and is exempt, while indices 0 and
        // 1 are checked.
        const bool suppressed = index + header.suppressedComponents >= header.componentCount;
        if (!suppressed && component.sy == 2 && header.levelsY == 0) {
            throw JxsError("JPEG XS vertical sub-sampling needs a vertical decomposition level.");
        }
    }
    if (header.weightCount != jxsExistingBandCount(header)) {
        throw JxsError("JPEG XS weights table does not match the number of bands.");
    }
    checkJxsBandSizes(header);
}

void putU16(std::vector<std::uint8_t>& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

void putU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    putU16(out, value >> 16);
    putU16(out, value & 0xFFFF);
}

}  // namespace

// Bits are numbered from the most significant bit of the first byte. Bit 9 is in byte 1, shifted
// right by 7 - 1 = 6. Bits in bytes the CAP segment did not carry read as clear.
bool JxsMainHeader::hasCapability(unsigned bit) const {
    const unsigned byte = bit / 8;
    if (byte >= capabilityByteCount) {
        return false;
    }
    return (capabilityBytes[byte] >> (7 - bit % 8) & 1) != 0;
}

JxsMainHeader parseJxsMainHeader(std::span<const std::uint8_t> codestream) {
    JxsMainHeader header;
    SegmentReader reader(codestream);
    // The size test comes first so that a stream shorter than two bytes gets the SOC message
    // instead of the reader's end-of-header one.
    if (codestream.size() < 2 || reader.u16() != static_cast<std::uint16_t>(JxsMarker::soc)) {
        throw JxsError("JPEG XS codestream does not start with SOC.");
    }

    bool seenCdt = false, seenWgt = false, seenNlt = false, seenCwd = false;
    // Segment 0 must be CAP and segment 1 PIH; after that the optional segments may come in any
    // order. The loop ends only at an SLH marker or by throwing, including when the data ends
    // before any SLH.
    for (unsigned segment = 0;; ++segment) {
        const std::size_t markerOffset = reader.position();
        const std::uint16_t marker = reader.u16();
        // firstSliceOffset records where the SLH marker itself starts. An SLH in slot 0 or 1 is
        // read as an ordinary segment and fails the CAP or PIH check.
        if (marker == static_cast<std::uint16_t>(JxsMarker::slh) && segment >= 2) {
            header.firstSliceOffset = markerOffset;
            break;
        }
        const std::uint16_t length = reader.u16();
        // The length counts its own two bytes, so length 10 needs 8 more bytes. length < 2 is
        // tested first because length - 2u would otherwise wrap to a huge unsigned value.
        if (length < 2 || length - 2u > reader.remaining()) {
            throw JxsError("JPEG XS marker segment length runs past the codestream.");
        }
        const std::size_t bodyBytes = length - 2u;
        // The outer reader skips the whole body at once, so a handler that reads less of it, as
        // COM does, still leaves the outer reader at the next marker.
        SegmentReader body(codestream.subspan(reader.position(), bodyBytes));
        reader.skip(bodyBytes);

        // A repeated CDT, WGT, NLT, CWD, CTS or CRG is rejected; COM may repeat. CTS and CRG use
        // hasCts and hasCrg as their flags, so the result also records whether they were present.
        const auto expectOnce = [](bool& seen) {
            if (seen) {
                throw JxsError("JPEG XS main header repeats a marker segment.");
            }
            seen = true;
        };
        if (segment == 0) {
            if (marker != static_cast<std::uint16_t>(JxsMarker::cap)) {
                throw JxsError("JPEG XS codestream lacks its CAP segment after SOC.");
            }
            readCap(body, bodyBytes, header);
            continue;
        }
        if (segment == 1) {
            // 26 is the two length bytes plus the 24-byte body that readPih consumes.
            if (marker != static_cast<std::uint16_t>(JxsMarker::pih) || length != 26) {
                throw JxsError("JPEG XS codestream lacks a well-formed PIH segment after CAP.");
            }
            readPih(body, header);
            continue;
        }
        switch (static_cast<JxsMarker>(marker)) {
            case JxsMarker::cdt:
                expectOnce(seenCdt);
                readCdt(body, bodyBytes, header);
                break;
            case JxsMarker::wgt:
                expectOnce(seenWgt);
                readWgt(body, bodyBytes, header);
                break;
            case JxsMarker::nlt:
                expectOnce(seenNlt);
                readNlt(body, bodyBytes, header);
                break;
            case JxsMarker::cwd:
                expectOnce(seenCwd);
                if (bodyBytes != 1) {
                    throw JxsError("JPEG XS wavelet decomposition segment is malformed.");
                }
                header.suppressedComponents = body.u8();
                if (header.suppressedComponents > header.componentCount) {
                    throw JxsError("JPEG XS wavelet decomposition segment suppresses too many components.");
                }
                break;
            case JxsMarker::cts: {
                expectOnce(header.hasCts);
                if (bodyBytes != 2) {
                    throw JxsError("JPEG XS colour transformation segment is malformed.");
                }
                // Only the low nibble of the first byte is kept as the extent. The second byte
                // holds the two exponents as its high and low nibbles.
                header.ctsExtent = body.u8() & 0x0F;
                const std::uint8_t exponents = body.u8();
                header.ctsExponent1 = exponents >> 4;
                header.ctsExponent2 = exponents & 0x0F;
                break;
            }
            case JxsMarker::crg:
                expectOnce(header.hasCrg);
                if (bodyBytes != 4u * header.componentCount) {
                    throw JxsError("JPEG XS component registration segment is malformed.");
                }
                for (std::size_t index = 0; index < header.componentCount; ++index) {
                    header.crgX[index] = body.u16();
                    header.crgY[index] = body.u16();
                }
                break;
            case JxsMarker::com:
                if (bodyBytes < 2) {
                    throw JxsError("JPEG XS extension segment is malformed.");
                }
                // The content is not stored, only counted, but the body must have at least two
                // bytes.
                ++header.commentCount;
                break;
            default: throw JxsError("JPEG XS main header holds an unexpected marker.");
        }
    }
    if (!seenCdt || !seenWgt) {
        throw JxsError("JPEG XS main header lacks its CDT or WGT segment.");
    }
    // Colour transform 3 needs both CTS and CRG; transforms 0 and 1 need neither.
    if (header.colourTransform == 3 && (!header.hasCts || !header.hasCrg)) {
        throw JxsError("JPEG XS Star-Tetrix transform lacks its CTS or CRG segment.");
    }
    checkHeaderConsistency(header);
    return header;
}

// Writes SOC, CAP and PIH first as the parser demands, then CDT and WGT, then NLT, CWD, CTS and
// CRG only when the header sets them. Each length counts its own two bytes. No COM or SLH is
// written, so commentCount and firstSliceOffset are not used.
std::vector<std::uint8_t> writeJxsMainHeader(const JxsMainHeader& header) {
    std::vector<std::uint8_t> out;
    putU16(out, static_cast<std::uint16_t>(JxsMarker::soc));

    putU16(out, static_cast<std::uint16_t>(JxsMarker::cap));
    putU16(out, 2u + header.capabilityByteCount);
    for (std::size_t index = 0; index < header.capabilityByteCount; ++index) {
        out.push_back(header.capabilityBytes[index]);
    }

    putU16(out, static_cast<std::uint16_t>(JxsMarker::pih));
    putU16(out, 26);
    putU32(out, header.codestreamBytes);
    putU16(out, header.profile);
    putU16(out, header.level);
    putU16(out, header.width);
    putU16(out, header.height);
    putU16(out, header.precinctWidth);
    putU16(out, header.sliceHeight);
    out.push_back(header.componentCount);
    out.push_back(header.groupSize);
    out.push_back(header.significanceGroupSize);
    out.push_back(header.waveletBits);
    out.push_back(static_cast<std::uint8_t>(header.fractionBits << 4 | (header.rawCountBits & 0x0F)));
    out.push_back(static_cast<std::uint8_t>((header.sliceMode & 1) << 7 | (header.progressionOrder & 7) << 4 |
                                            (header.colourTransform & 0x0F)));
    out.push_back(static_cast<std::uint8_t>(header.levelsX << 4 | (header.levelsY & 0x0F)));
    out.push_back(static_cast<std::uint8_t>((header.longHeaders ? 0x80 : 0) | (header.rawModeSwitch ? 0x40 : 0) |
                                            (header.quantizer & 3) << 4 | (header.signPacking & 3) << 2 |
                                            (header.runMode & 3)));

    putU16(out, static_cast<std::uint16_t>(JxsMarker::cdt));
    putU16(out, 2u + 2u * header.componentCount);
    for (std::size_t index = 0; index < header.componentCount; ++index) {
        out.push_back(header.components[index].bitDepth);
        out.push_back(static_cast<std::uint8_t>(header.components[index].sx << 4 | header.components[index].sy));
    }

    putU16(out, static_cast<std::uint16_t>(JxsMarker::wgt));
    putU16(out, 2u + 2u * header.weightCount);
    for (std::size_t index = 0; index < header.weightCount; ++index) {
        out.push_back(header.weights[index].gain);
        out.push_back(header.weights[index].priority);
    }

    // A linear non-linearity writes no NLT segment. Length 5 is 2 + 1 type byte + 2 offset bytes;
    // length 12 is 2 + 1 + 4 + 4 + 1.
    if (header.nonLinearity == JxsNonLinearity::quadratic) {
        putU16(out, static_cast<std::uint16_t>(JxsMarker::nlt));
        putU16(out, 5);
        out.push_back(1);
        const std::int32_t offset = header.nltDcOffset;
        // A negative offset is stored with 32768 added and the top bit set: -1 becomes 0x8000 |
        // 32767 = 0xFFFF, which readNlt decodes back to -1.
        putU16(out, static_cast<std::uint16_t>(offset < 0 ? 0x8000 | (offset + 32768) : offset));
    } else if (header.nonLinearity == JxsNonLinearity::extended) {
        putU16(out, static_cast<std::uint16_t>(JxsMarker::nlt));
        putU16(out, 12);
        out.push_back(2);
        putU32(out, header.nltThreshold1);
        putU32(out, header.nltThreshold2);
        out.push_back(header.nltExponent);
    }
    if (header.suppressedComponents != 0) {
        putU16(out, static_cast<std::uint16_t>(JxsMarker::cwd));
        putU16(out, 3);
        out.push_back(header.suppressedComponents);
    }
    if (header.hasCts) {
        putU16(out, static_cast<std::uint16_t>(JxsMarker::cts));
        putU16(out, 4);
        out.push_back(header.ctsExtent & 0x0F);
        out.push_back(static_cast<std::uint8_t>(header.ctsExponent1 << 4 | (header.ctsExponent2 & 0x0F)));
    }
    if (header.hasCrg) {
        putU16(out, static_cast<std::uint16_t>(JxsMarker::crg));
        putU16(out, 2u + 4u * header.componentCount);
        for (std::size_t index = 0; index < header.componentCount; ++index) {
            putU16(out, header.crgX[index]);
            putU16(out, header.crgY[index]);
        }
    }
    return out;
}

}  // namespace vexlor::xs
