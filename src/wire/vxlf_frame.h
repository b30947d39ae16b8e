#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexlor::xs {

// A decoded version-1 VXLF frame header, fields in wire order of meaning.
struct VxlfFrameHeader {
    std::string profileId;  // 0..31 bytes as sent
    std::uint64_t frameId = 0;
    std::uint64_t timestamp = 0;
    std::uint32_t fpsNumerator = 0;
    std::uint32_t fpsDenominator = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t bitDepth = 0;
    std::uint8_t chromaCode = 0;
    std::uint8_t pixelFormatCode = 0;
    std::uint8_t colorPrimariesCode = 0;
    std::uint8_t transferCode = 0;
    std::uint8_t matrixCode = 0;
    std::uint8_t colorRangeCode = 0;
    std::uint16_t flags = 0;
    std::uint8_t headerLength = 0;
    std::uint64_t payloadLength = 0;
    std::uint32_t payloadCrc = 0;
    std::uint32_t headerCrc = 0;
    std::uint64_t frameLength = 0;
};

struct VxlfFrame {
    VxlfFrameHeader header;
    std::vector<std::uint8_t> payload;
};

// Both VXLF formats, the version-1 frame and the version-2 AV packet, open with these four bytes.
inline constexpr std::array<std::uint8_t, 4> vxlfMagic{0x56, 0x58, 0x4C, 0x46};
inline constexpr std::size_t vxlfHeaderBytes = 128;

// The codes are on the wire of our reports (events, summaries) by their names; keep the numbers.
enum class VxlfFrameError : std::uint32_t {
    IncompleteHeader = 0,
    BadMagic = 1,
    UnsupportedVersion = 2,
    UnsupportedHeaderLength = 3,
    BadHeaderCrc = 4,
    BadPayloadCrc = 5,
    IncompletePayload = 6,
    InvalidField = 7,
};

class DecodeFailure : public std::runtime_error {
public:
    DecodeFailure(VxlfFrameError code, const std::string& message);
    VxlfFrameError code() const { return code_; }
    const std::string& message() const { return message_; }

private:
    VxlfFrameError code_;
    std::string message_;
};

// The outcome of a non-throwing decode: the scanner waits for bytes far more often than it fails, so it
// must not pay for an exception each time.
struct VxlfDecodeStatus {
    bool ok = true;
    VxlfFrameError code = VxlfFrameError::InvalidField;
    const char* message = "";
};

VxlfDecodeStatus tryDecodeVxlfFrameHeader(std::span<const std::uint8_t> bytes, VxlfFrameHeader& header);
// Decodes the frame at the start of bytes (more may follow) into frame.
VxlfDecodeStatus tryDecodeVxlfFrame(std::span<const std::uint8_t> bytes, VxlfFrame& frame);

// CRC-32 of the 128 header bytes with the header CRC field taken as zero.
std::uint32_t vxlfHeaderCrc(std::span<const std::uint8_t> header);

VxlfFrameHeader decodeVxlfFrameHeader(std::span<const std::uint8_t> bytes);
VxlfFrame decodeVxlfFrame(std::span<const std::uint8_t> bytes);
void validateVxlfFrameHeader(const VxlfFrameHeader& header);

std::vector<std::uint8_t> encodeVxlfFrame(const VxlfFrameHeader& header, std::span<const std::uint8_t> payload);
std::vector<std::uint8_t> encodeVxlfFrame(const VxlfFrame& frame);

std::string frameErrorName(VxlfFrameError code);
std::string chromaName(std::uint8_t code);
std::string pixelFormatName(std::uint8_t code);
std::string colorRangeName(std::uint8_t code);

}  // namespace vexlor::xs
