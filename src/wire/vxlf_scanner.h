#pragma once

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
    VxlfFrameHeader header;             // Frame only
    std::vector<std::uint8_t> payload;  // Frame only
    std::uint64_t droppedBytes = 0;     // Resync only
    VxlfFrameError errorCode = VxlfFrameError::InvalidField;  // Error only
    std::string message;                                      // Error only
};

// Cuts VXLF frames out of a byte stream that arrives in arbitrary chunks and may be damaged: damage
// becomes Error and Resync results, never an exception.
class VxlfFrameScanner {
public:
    std::vector<VxlfScanResult> push(std::span<const std::uint8_t> bytes);
    std::vector<VxlfScanResult> push(std::span<const std::byte> bytes);

    // The tail of an incomplete frame, or up to 3 bytes that may begin a magic.
    std::uint64_t bufferedBytes() const { return buffer_.size() - consumed_; }

private:
    void consume(std::size_t count);

    std::vector<std::uint8_t> buffer_;
    std::size_t consumed_ = 0;       // bytes at the front of buffer_ already dealt with
    std::uint64_t awaitedLength_ = 0;  // frameLength of an accepted header at the front, else 0
};

}  // namespace vexlor::xs
