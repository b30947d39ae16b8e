#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "wire/vxlf_frame.h"

namespace vexlor::xs {

enum class VxlfScanResultKind : std::uint32_t { Frame = 0, Resync = 1, Error = 2 };

struct VxlfScanResult {
    VxlfScanResultKind kind = VxlfScanResultKind::Frame;
    VxlfFrameHeader header;                                   // Frame only
    std::vector<std::uint8_t> payload;                        // Frame only
    std::uint64_t droppedBytes = 0;                           // Resync only
    VxlfFrameError errorCode = VxlfFrameError::InvalidField;  // Error only
    std::string message;                                      // Error only
};

// The longest payload a frame with this header can justify: its picture coded at no better than 32 bits
// a sample, plus room for the codestream's headers. A longer declaration is damage, not a picture; it
// must not make the scanner hold back the frames behind it while it waits for bytes that never come.
std::uint64_t vxlfPayloadLimitBytes(const VxlfFrameHeader& header);

// Cuts VXLF frames out of a byte stream that arrives in arbitrary chunks and may be damaged: damage
// becomes Error and Resync results, never an exception.
class VxlfFrameScanner {
public:
    std::vector<VxlfScanResult> push(std::span<const std::uint8_t> bytes);
    std::vector<VxlfScanResult> push(std::span<const std::byte> bytes);

    // The tail of an incomplete frame, or up to 3 bytes that may begin a magic.
    std::uint64_t bufferedBytes() const;

private:
    void startGathering(std::span<const std::uint8_t> frameStart, const VxlfFrameHeader& header);
    void gather(std::span<const std::uint8_t>& bytes, std::vector<VxlfScanResult>& results);

    // Scans from the start of input; returns how many bytes were dealt with.
    std::size_t scan(std::span<const std::uint8_t> input, std::vector<VxlfScanResult>& results);

    std::vector<std::uint8_t> buffer_;  // bytes held back between pushes

    // A frame whose header was accepted while its payload is still arriving: the payload is gathered
    // straight into the vector its result will own, so a large picture is copied only once.
    bool gathering_ = false;
    std::array<std::uint8_t, vxlfHeaderBytes> gatheredHeaderBytes_{};
    VxlfFrameHeader gatheredHeader_;
    std::vector<std::uint8_t> gatheredPayload_;
};

}  // namespace vexlor::xs
