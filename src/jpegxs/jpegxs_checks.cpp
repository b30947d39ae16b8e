/*
 * Validates a JPEG XS access unit before decoding. It checks the size bound and the SOC and EOC
 * markers at the two ends, then walks the five main-header segments in fixed order through
 * checkSegment. Next, probeJxsCodestream parses the codestream, and its picture and component
 * sizes are compared with the supported shape and, when a frame header is given, with that header.
 * Every rejection goes through fail with the broken rule's sentence.
 */
#include "jpegxs/jpegxs_checks.h"

#include <stdexcept>

#include "jpegxs/codec/codestream_header.h"
#include "jpegxs/codec/jxs_decoder.h"
#include "platform/failure.h"

namespace vexlor::xs {
namespace {

constexpr std::size_t kAccessUnitBound = 0x2000000;
constexpr std::uint32_t kMaxSegmentLength = 1024;

// Markers and lengths are big-endian, e.g. bytes 0x01, 0x02 read as 0x0102.
std::uint16_t u16At(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint16_t>(bytes[offset] << 8 | bytes[offset + 1]);
}

std::uint32_t u32At(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return std::uint32_t{u16At(bytes, offset)} << 16 | u16At(bytes, offset + 2);
}

// p is the segment's marker offset, and the 16-bit length at p + 2 counts itself and the payload,
// so the payload starts at p + 4. The caller has checked that length bytes follow p + 2, which
// keeps each fixed offset below in range; e.g. the PIH length of 26 covers p + 2 through p + 27.
void checkSegment(std::span<const std::uint8_t> unit, std::size_t p, JxsMarker marker, std::uint32_t length) {
    const std::size_t n = unit.size();
    switch (marker) {
        case JxsMarker::cap:
            if (length != 4) {
                fail("JPEG XS capabilities header differs from the selected encoder contract.");
            }
            break;
        case JxsMarker::pih:
            if (length != 26 || unit[p + 20] != 3 || unit[p + 25] != 0) {
                fail("JPEG XS picture header requires exactly three untransformed components.");
            }
            // The PIH's 32-bit field at p + 4 must equal the whole unit's size, so a unit with
            // bytes added or cut off is rejected here.
            if (const std::uint32_t lcod = u32At(unit, p + 4); lcod == 0 || lcod != n) {
                fail("JPEG XS constant-rate length does not match its access unit.");
            }
            break;
        case JxsMarker::cdt:
            // The segment holds three two-byte component entries. The bytes at p + 4, p + 6 and p
            // + 8 must each be 10, the first sampling byte is fixed, and the other two must agree
            // and take one of two allowed values.
            if (length != 8 || unit[p + 4] != 10 || unit[p + 6] != 10 || unit[p + 8] != 10 || unit[p + 5] != 0x11 ||
                (unit[p + 7] != 0x11 && unit[p + 7] != 0x21) || unit[p + 9] != unit[p + 7]) {
                fail("JPEG XS component table must declare matching ten-bit 4:2:2 or 4:4:4 planes.");
            }
            break;
        case JxsMarker::wgt:
            if (length < 4 || length % 2 != 0) {
                fail("JPEG XS weight table is malformed.");
            }
            break;
        case JxsMarker::slh:
            if (length != 4 || u16At(unit, p + 4) != 0) {
                fail("JPEG XS first slice header is malformed.");
            }
            break;
        default: break;
    }
}

}  // namespace

void checkJpegXsAccessUnit(std::span<const std::uint8_t> unit, const VxlfFrameHeader* header) {
    const std::size_t n = unit.size();
    if (n == 0 || n > kAccessUnitBound) {
        fail("JPEG XS access unit exceeds its byte bound.");
    }
    if (n < 2) {
        fail("Truncated JPEG XS marker.");
    }
    if (u16At(unit, 0) != static_cast<std::uint16_t>(JxsMarker::soc) || n < 4 ||
        u16At(unit, n - 2) != static_cast<std::uint16_t>(JxsMarker::eoc)) {
        fail("JPEG XS access unit is missing its exact boundary markers.");
    }

    constexpr JxsMarker order[] = {JxsMarker::cap, JxsMarker::pih, JxsMarker::cdt, JxsMarker::wgt, JxsMarker::slh};
    std::size_t p = 2;
    for (const JxsMarker expected : order) {
        // Bounds are written as differences from n rather than as sums with p, so no offset
        // arithmetic can wrap.
        if (p > n || n - p < 2) {
            fail("Truncated JPEG XS marker.");
        }
        if (u16At(unit, p) != static_cast<std::uint16_t>(expected)) {
            fail("JPEG XS access unit has unsupported, repeated or reordered headers.");
        }
        if (n - p - 2 < 2) {
            fail("Truncated JPEG XS marker.");
        }
        const std::uint32_t length = u16At(unit, p + 2);
        // Since length ≤ n - p - 2, the segment ends at or before the unit's end. Example: CAP at
        // p = 2 with length 4 moves p to 8 for the PIH marker.
        if (length < 2 || length > kMaxSegmentLength || length > n - p - 2) {
            fail("JPEG XS header segment is truncated or exceeds its bound.");
        }
        checkSegment(unit, p, expected, length);
        p += 2 + length;
    }

    // Our codec's own single-frame size query is the probe: it walks every slice to the EOC.
    JxsImageInfo info;
    try {
        // Any std::exception from the probe becomes the same contract failure, so callers see only
        // fail's error.
        info = probeJxsCodestream(unit);
    } catch (const std::exception&) {
        fail("JPEG XS codestream shape, depth or chroma exceeds the native output contract.");
    }
    // codestreamBytes must equal n, so the probed codestream spans the whole unit. Widths must be
    // even and between 2 and 8192, heights between 1 and 4320.
    if (info.codestreamBytes != n || info.width < 2 || info.width > 8192 || info.width % 2 != 0 || info.height < 1 ||
        info.height > 4320 || info.bitDepth != 10 || info.componentCount != 3 ||
        (info.colourFormat != kJxsColourFormat422 && info.colourFormat != kJxsColourFormat444)) {
        fail("JPEG XS codestream shape, depth or chroma exceeds the native output contract.");
    }
    if (header != nullptr) {
        // The frame header codes chroma as 1 for 4:2:2 and 2 for 4:4:4.
        const std::uint8_t chromaCode = info.colourFormat == kJxsColourFormat422 ? 1 : 2;
        if (header->width != info.width || header->height != info.height || header->bitDepth != 10 ||
            header->chromaCode != chromaCode) {
            fail("JPEG XS codestream does not match its framed image metadata.");
        }
    }
    for (std::size_t index = 0; index < 3; ++index) {
        // Chroma components of 4:2:2 are half width, and byteSize counts two bytes per sample.
        // Example: 1920 x 1080 in 4:2:2 needs chroma 960 wide and 960 * 1080 * 2 = 2,073,600
        // bytes.
        const std::uint32_t width = index > 0 && info.colourFormat == kJxsColourFormat422 ? info.width / 2 : info.width;
        const JxsImageInfo::Component& component = info.components[index];
        if (component.width != width || component.height != info.height ||
            component.byteSize != std::uint64_t{width} * info.height * 2) {
            fail("JPEG XS codestream has inconsistent component bounds.");
        }
    }
}

}  // namespace vexlor::xs
