/*
 * Encodes and decodes version-1 VXLF frames: a 128-byte little-endian header with a CRC over
 * itself at offset 92, followed by a payload with its own CRC. The try functions report a failure
 * as a VxlfDecodeStatus carrying a VxlfFrameError code and a message. The plain functions turn a
 * failed status into a DecodeFailure exception. checkFields is the field check shared by decoding
 * and encoding, and the name functions map error and format codes to display strings.
 */
#include "wire/vxlf_frame.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "wire/crc32.h"
#include "wire/little_endian.h"

namespace vexlor::xs {

namespace {

constexpr std::uint8_t frameVersion = 1;
constexpr std::size_t headerCrcOffset = 92;
constexpr std::size_t maxProfileBytes = 31;
// Capping the payload here keeps frameLength, the payload plus 128, within uint64 range.
constexpr std::uint64_t maxPayloadLength = std::numeric_limits<std::uint64_t>::max() - vxlfHeaderBytes;

// Builds a not-ok status; a default-constructed status is the success value returned by {}.
constexpr VxlfDecodeStatus failed(VxlfFrameError code, const char* message) {
    return VxlfDecodeStatus{false, code, message};
}

constexpr VxlfDecodeStatus invalidField(const char* message) { return failed(VxlfFrameError::InvalidField, message); }

// Checks the codes in a fixed order and reports only the first one that fails.
VxlfDecodeStatus checkFields(const VxlfFrameHeader& header) {
    if (header.fpsNumerator == 0 || header.fpsDenominator == 0) {
        return invalidField("VXLF fps numerator/denominator must be non-zero.");
    }
    if (header.width == 0 || header.height == 0) {
        return invalidField("VXLF width/height must be non-zero.");
    }
    if (header.bitDepth != 10 && header.bitDepth != 12) {
        return invalidField("Unsupported VXLF bit depth.");
    }
    if (header.chromaCode != 1 && header.chromaCode != 2) {
        return invalidField("Unsupported VXLF chroma code.");
    }
    if (header.pixelFormatCode < 1 || header.pixelFormatCode > 3) {
        return invalidField("Unsupported VXLF pixel format code.");
    }
    if (header.colorRangeCode != 1 && header.colorRangeCode != 2) {
        return invalidField("Unsupported VXLF color range code.");
    }
    return {};
}

void throwIfFailed(const VxlfDecodeStatus& status) {
    if (!status.ok) {
        throw DecodeFailure(status.code, status.message);
    }
}

}  // namespace

DecodeFailure::DecodeFailure(VxlfFrameError code, const std::string& message)
    : std::runtime_error(message), code_(code), message_(message) {}

// A span shorter than 128 bytes is zero-padded and a longer one is cut at 128. The CRC field is
// zeroed, so the same function serves encoding and decoding.
std::uint32_t vxlfHeaderCrc(std::span<const std::uint8_t> header) {
    std::array<std::uint8_t, vxlfHeaderBytes> copy{};
    std::memcpy(copy.data(), header.data(), std::min(header.size(), copy.size()));
    std::memset(copy.data() + headerCrcOffset, 0, 4);
    return crc32(copy);
}

// Checks run from cheapest to most specific: length, magic, version, header length, then CRC
// before any field is read. On a failed status, header may already be partly written, so callers
// must not use it.
VxlfDecodeStatus tryDecodeVxlfFrameHeader(std::span<const std::uint8_t> bytes, VxlfFrameHeader& header) {
    namespace le = little_endian;
    if (bytes.size() < vxlfHeaderBytes) {
        return failed(VxlfFrameError::IncompleteHeader, "Need 128 bytes for VXLF header.");
    }
    const std::uint8_t* const data = bytes.data();
    if (std::memcmp(data, vxlfMagic.data(), vxlfMagic.size()) != 0) {
        return failed(VxlfFrameError::BadMagic, "Expected VXLF frame magic.");
    }
    if (data[4] != frameVersion) {
        return failed(VxlfFrameError::UnsupportedVersion, "Unsupported VXLF frame version.");
    }
    if (data[5] != vxlfHeaderBytes) {
        return failed(VxlfFrameError::UnsupportedHeaderLength, "Unsupported VXLF header length.");
    }
    const std::uint32_t headerCrc = le::read32(data + headerCrcOffset);
    if (headerCrc != vxlfHeaderCrc(bytes.first(vxlfHeaderBytes))) {
        return failed(VxlfFrameError::BadHeaderCrc, "Bad VXLF header CRC.");
    }
    // The profile occupies bytes 9 to 39, just before frameId at 40. Unlike AV packets, a length
    // of 0 is accepted here.
    const std::size_t profileLength = data[8];
    if (profileLength > maxProfileBytes) {
        return invalidField("Invalid VXLF profile id length.");
    }
    header.headerLength = data[5];
    header.payloadLength = le::read64(data + 80);
    header.payloadCrc = le::read32(data + 88);
    header.headerCrc = headerCrc;
    if (header.payloadLength > maxPayloadLength) {
        return invalidField("VXLF payload length is too large.");
    }
    header.frameLength = header.payloadLength + header.headerLength;
    header.profileId.assign(reinterpret_cast<const char*>(data + 9), profileLength);
    header.frameId = le::read64(data + 40);
    header.timestamp = le::read64(data + 48);
    header.fpsNumerator = le::read32(data + 56);
    header.fpsDenominator = le::read32(data + 60);
    header.width = le::read32(data + 64);
    header.height = le::read32(data + 68);
    header.bitDepth = data[72];
    header.chromaCode = data[73];
    header.pixelFormatCode = data[74];
    header.colorPrimariesCode = data[75];
    header.transferCode = data[76];
    header.matrixCode = data[77];
    header.colorRangeCode = data[78];
    header.flags = le::read16(data + 6);
    return checkFields(header);
}

// Bytes after frameLength are ignored, so the span may hold more than one frame. The earlier
// length check guarantees that the size_t cast of payloadLength does not truncate.
VxlfDecodeStatus tryDecodeVxlfFrame(std::span<const std::uint8_t> bytes, VxlfFrame& frame) {
    const VxlfDecodeStatus headerStatus = tryDecodeVxlfFrameHeader(bytes, frame.header);
    if (!headerStatus.ok) {
        return headerStatus;
    }
    if (bytes.size() < frame.header.frameLength) {
        return failed(VxlfFrameError::IncompletePayload, "Need a complete VXLF payload before decode.");
    }
    const auto payload = bytes.subspan(vxlfHeaderBytes, static_cast<std::size_t>(frame.header.payloadLength));
    if (crc32(payload) != frame.header.payloadCrc) {
        return failed(VxlfFrameError::BadPayloadCrc, "Bad VXLF payload CRC.");
    }
    // The payload is copied only after its CRC matches. A CRC failure still leaves frame.header
    // filled in.
    frame.payload.assign(payload.begin(), payload.end());
    return {};
}

// Throwing wrapper: a failure becomes a DecodeFailure carrying the same code and message.
VxlfFrameHeader decodeVxlfFrameHeader(std::span<const std::uint8_t> bytes) {
    VxlfFrameHeader header;
    throwIfFailed(tryDecodeVxlfFrameHeader(bytes, header));
    return header;
}

VxlfFrame decodeVxlfFrame(std::span<const std::uint8_t> bytes) {
    VxlfFrame frame;
    throwIfFailed(tryDecodeVxlfFrame(bytes, frame));
    return frame;
}

void validateVxlfFrameHeader(const VxlfFrameHeader& header) { throwIfFailed(checkFields(header)); }

// The vector starts zeroed, so reserved bytes and the CRC field are zero when the header CRC is
// computed. That CRC covers only the first 128 bytes, which is why the payload can be copied
// afterwards.
std::vector<std::uint8_t> encodeVxlfFrame(const VxlfFrameHeader& header, std::span<const std::uint8_t> payload) {
    namespace le = little_endian;
    validateVxlfFrameHeader(header);
    if (header.profileId.size() > maxProfileBytes) {
        throw std::runtime_error("VXLF profile id exceeds 31 bytes.");
    }
    if (payload.size() > maxPayloadLength) {
        throw std::runtime_error("VXLF payload is too large to encode.");
    }
    std::vector<std::uint8_t> bytes(vxlfHeaderBytes + payload.size());
    std::uint8_t* const data = bytes.data();
    std::memcpy(data, vxlfMagic.data(), vxlfMagic.size());
    data[4] = frameVersion;
    data[5] = static_cast<std::uint8_t>(vxlfHeaderBytes);
    le::write16(data + 6, header.flags);
    data[8] = static_cast<std::uint8_t>(header.profileId.size());
    std::memcpy(data + 9, header.profileId.data(), header.profileId.size());
    le::write64(data + 40, header.frameId);
    le::write64(data + 48, header.timestamp);
    le::write32(data + 56, header.fpsNumerator);
    le::write32(data + 60, header.fpsDenominator);
    le::write32(data + 64, header.width);
    le::write32(data + 68, header.height);
    data[72] = header.bitDepth;
    data[73] = header.chromaCode;
    data[74] = header.pixelFormatCode;
    data[75] = header.colorPrimariesCode;
    data[76] = header.transferCode;
    data[77] = header.matrixCode;
    data[78] = header.colorRangeCode;
    le::write64(data + 80, payload.size());
    le::write32(data + 88, crc32(payload));
    le::write32(data + headerCrcOffset, vxlfHeaderCrc(std::span<const std::uint8_t>(data, vxlfHeaderBytes)));
    // An empty span's data pointer may be null, and memcpy must not receive null even for zero
    // bytes.
    if (!payload.empty()) {
        std::memcpy(data + vxlfHeaderBytes, payload.data(), payload.size());
    }
    return bytes;
}

std::vector<std::uint8_t> encodeVxlfFrame(const VxlfFrame& frame) {
    return encodeVxlfFrame(frame.header, frame.payload);
}

// The trailing return covers values outside the listed enumerators, which a cast can produce.
std::string frameErrorName(VxlfFrameError code) {
    switch (code) {
        case VxlfFrameError::IncompleteHeader: return "INCOMPLETE_HEADER";
        case VxlfFrameError::BadMagic: return "BAD_MAGIC";
        case VxlfFrameError::UnsupportedVersion: return "UNSUPPORTED_VERSION";
        case VxlfFrameError::UnsupportedHeaderLength: return "UNSUPPORTED_HEADER_LENGTH";
        case VxlfFrameError::BadHeaderCrc: return "BAD_HEADER_CRC";
        case VxlfFrameError::BadPayloadCrc: return "BAD_PAYLOAD_CRC";
        case VxlfFrameError::IncompletePayload: return "INCOMPLETE_PAYLOAD";
        case VxlfFrameError::InvalidField: return "INVALID_FIELD";
    }
    return "UNKNOWN";
}

// Mirrors checkFields: codes 1 and 2 are the only chroma codes that decode successfully.
std::string chromaName(std::uint8_t code) {
    switch (code) {
        case 1: return "4:2:2";
        case 2: return "4:4:4";
        default: return "unknown";
    }
}

std::string pixelFormatName(std::uint8_t code) {
    switch (code) {
        case 1: return "yuv422p10le";
        case 2: return "yuv444p10le";
        case 3: return "yuv444p12le";
        default: return "unknown";
    }
}

std::string colorRangeName(std::uint8_t code) {
    switch (code) {
        case 1: return "limited";
        case 2: return "full";
        default: return "unknown";
    }
}

}  // namespace vexlor::xs
