// Decodes arbitrary bytes as a VXLF frame; whatever decodes must re-encode and decode to the same frame.
#include <cstdlib>

#include "wire/vxlf_frame.h"
#include "wire_fuzz_input.h"

using namespace vexlor::xs;

namespace {

// Compares field by field, including the derived header and payload lengths and the payload CRC,
// so a re-encode that computes any of them differently counts as a mismatch.
bool sameHeader(const VxlfFrameHeader& a, const VxlfFrameHeader& b) {
    return a.profileId == b.profileId && a.frameId == b.frameId && a.timestamp == b.timestamp &&
           a.fpsNumerator == b.fpsNumerator && a.fpsDenominator == b.fpsDenominator && a.width == b.width &&
           a.height == b.height && a.bitDepth == b.bitDepth && a.chromaCode == b.chromaCode &&
           a.pixelFormatCode == b.pixelFormatCode && a.colorPrimariesCode == b.colorPrimariesCode &&
           a.transferCode == b.transferCode && a.matrixCode == b.matrixCode && a.colorRangeCode == b.colorRangeCode &&
           a.flags == b.flags && a.headerLength == b.headerLength && a.payloadLength == b.payloadLength &&
           a.payloadCrc == b.payloadCrc && a.frameLength == b.frameLength;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::WireFuzzInput input = fuzz::splitInput(data, size);
    // Only the frame at offset 0 is resealed, with the default Overrun::Keep, so a mutated payload
    // length stays as mutated while its CRCs are made right.
    if (input.reseal && !input.bytes.empty()) {
        fuzz::resealAt(input.bytes, 0);
    }
    VxlfFrame frame;
    try {
        frame = decodeVxlfFrame(input.bytes);
    } catch (const DecodeFailure& failure) {
        // A rejection must carry a code of at most 7 and a message equal to what(); anything else
        // aborts as a finding.
        if (static_cast<std::uint32_t>(failure.code()) > 7 || failure.message() != failure.what()) {
            std::abort();
        }
        return 0;
    }
    // A frame that decoded must hold exactly its declared payload and claim no more bytes than the
    // input had.
    if (frame.payload.size() != frame.header.payloadLength || frame.header.frameLength > input.bytes.size()) {
        std::abort();
    }
    const std::vector<std::uint8_t> encoded = encodeVxlfFrame(frame);
    // There is no try here: a throw escapes LLVMFuzzerTestOneInput and ends the process, so
    // failing to decode an encoded frame is a finding.
    const VxlfFrame again = decodeVxlfFrame(encoded);
    // Encoding the re-decoded frame must give the same bytes again, so encoding is stable after
    // one round trip.
    if (!sameHeader(again.header, frame.header) || again.payload != frame.payload ||
        encodeVxlfFrame(again) != encoded) {
        std::abort();
    }
    return 0;
}
