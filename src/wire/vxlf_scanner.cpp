#include "wire/vxlf_scanner.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "wire/crc32.h"

namespace vexlor::xs {

namespace {

// Offset of the first magic at or after `from`, or npos.
std::size_t findMagic(std::span<const std::uint8_t> bytes, std::size_t from) {
    if (bytes.size() < from + vxlfMagic.size()) {
        return std::string::npos;
    }
    const void* const hit = memmem(bytes.data() + from, bytes.size() - from, vxlfMagic.data(), vxlfMagic.size());
    return hit == nullptr ? std::string::npos
                          : static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - bytes.data());
}

// Length of the longest tail (at most 3 bytes) that could be the start of a magic split across pushes.
std::size_t magicPrefixTail(std::span<const std::uint8_t> bytes) {
    for (std::size_t length = std::min<std::size_t>(3, bytes.size()); length > 0; --length) {
        if (std::memcmp(bytes.data() + bytes.size() - length, vxlfMagic.data(), length) == 0) {
            return length;
        }
    }
    return 0;
}

// A large picture's payload is reserved at once; a longer declared length grows as its bytes arrive, so a
// damaged length cannot claim memory the stream never delivers.
constexpr std::uint64_t maxPayloadReserveBytes = 4ull << 20;

// A JPEG XS coefficient of a sample of at most 16 bits, with the wavelet's growth, its sign and its share
// of the significance coding, never takes 32 bits; each picture line may also carry the headers of its
// precinct and packets, and the marker segments in front of the first line are a few kilobytes at most.
constexpr std::uint64_t maxCodedBytesPerSample = 4;
constexpr std::uint64_t lineHeaderAllowanceBytes = 64;
constexpr std::uint64_t codestreamHeaderAllowanceBytes = 1ull << 20;

VxlfScanResult resyncResult(std::uint64_t droppedBytes) {
    VxlfScanResult result;
    result.kind = VxlfScanResultKind::Resync;
    result.droppedBytes = droppedBytes;
    return result;
}

VxlfScanResult frameResult(VxlfFrameHeader&& header, std::vector<std::uint8_t>&& payload) {
    VxlfScanResult result;
    result.kind = VxlfScanResultKind::Frame;
    result.header = std::move(header);
    result.payload = std::move(payload);
    return result;
}

}  // namespace

std::uint64_t vxlfPayloadLimitBytes(const VxlfFrameHeader& header) {
    // The codec does not make chroma, pixel format and bit depth agree; the limit takes the larger picture.
    const bool fullChroma = header.chromaCode == 2 || header.pixelFormatCode == 2 || header.pixelFormatCode == 3;
    const std::uint64_t samplesPerPixel = fullChroma ? 3 : 2;
    const std::uint64_t lineBytes =
        std::uint64_t{header.width} * samplesPerPixel * maxCodedBytesPerSample + lineHeaderAllowanceBytes;
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    if (header.height != 0 && lineBytes > (most - codestreamHeaderAllowanceBytes) / header.height) {
        return most;
    }
    return lineBytes * header.height + codestreamHeaderAllowanceBytes;
}

std::uint64_t VxlfFrameScanner::bufferedBytes() const {
    const std::uint64_t gathered = gathering_ ? vxlfHeaderBytes + gatheredPayload_.size() : 0;
    return buffer_.size() + gathered;
}

void VxlfFrameScanner::startGathering(std::span<const std::uint8_t> frameStart, const VxlfFrameHeader& header) {
    std::copy_n(frameStart.begin(), vxlfHeaderBytes, gatheredHeaderBytes_.begin());
    gatheredHeader_ = header;
    gatheredPayload_.clear();
    gatheredPayload_.reserve(static_cast<std::size_t>(std::min(header.payloadLength, maxPayloadReserveBytes)));
    gatheredPayload_.insert(gatheredPayload_.end(), frameStart.begin() + vxlfHeaderBytes, frameStart.end());
    gathering_ = true;
}

void VxlfFrameScanner::gather(std::span<const std::uint8_t>& bytes, std::vector<VxlfScanResult>& results) {
    const auto missing = static_cast<std::size_t>(gatheredHeader_.payloadLength - gatheredPayload_.size());
    const std::size_t take = std::min(missing, bytes.size());
    gatheredPayload_.insert(gatheredPayload_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    bytes = bytes.subspan(take);
    if (take < missing) {
        return;
    }
    gathering_ = false;
    if (crc32(gatheredPayload_) == gatheredHeader_.payloadCrc) {
        results.push_back(frameResult(std::move(gatheredHeader_), std::exchange(gatheredPayload_, {})));
        return;
    }
    // Put the damaged frame back in front: the ordinary path reports it and searches its bytes for the
    // next frame start.
    buffer_.assign(gatheredHeaderBytes_.begin(), gatheredHeaderBytes_.end());
    buffer_.insert(buffer_.end(), gatheredPayload_.begin(), gatheredPayload_.end());
    gatheredPayload_ = {};
}

std::vector<VxlfScanResult> VxlfFrameScanner::push(std::span<const std::byte> bytes) {
    return push(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::vector<VxlfScanResult> VxlfFrameScanner::push(std::span<const std::uint8_t> bytes) {
    std::vector<VxlfScanResult> results;
    if (gathering_) {
        gather(bytes, results);
        if (gathering_) {
            return results;
        }
    }
    // With nothing held back the chunk is scanned where it lies, so a frame inside it is copied only
    // once; only its unconsumed tail (less than a header) is kept.
    if (buffer_.empty()) {
        const std::size_t consumed = scan(bytes, results);
        buffer_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(consumed), bytes.end());
        return results;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    const std::size_t consumed = scan(buffer_, results);
    // Compact once per push so the buffer never carries consumed bytes into the next one.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
    return results;
}

std::size_t VxlfFrameScanner::scan(std::span<const std::uint8_t> input, std::vector<VxlfScanResult>& results) {
    std::size_t consumed = 0;
    while (consumed < input.size()) {
        std::span<const std::uint8_t> pending = input.subspan(consumed);
        const std::size_t start = findMagic(pending, 0);
        if (start == std::string::npos) {
            const std::size_t dropped = pending.size() - magicPrefixTail(pending);
            if (dropped != 0) {
                consumed += dropped;
                results.push_back(resyncResult(dropped));
            }
            break;
        }
        if (start > 0) {
            consumed += start;
            results.push_back(resyncResult(start));
            pending = pending.subspan(start);
        }
        VxlfFrame frame;
        VxlfDecodeStatus status = tryDecodeVxlfFrame(pending, frame);
        if ((status.ok || status.code == VxlfFrameError::IncompletePayload) &&
            frame.header.payloadLength > vxlfPayloadLimitBytes(frame.header)) {
            status = {false, VxlfFrameError::InvalidField, "VXLF payload length is too large."};
        }
        if (status.ok) {
            consumed += static_cast<std::size_t>(frame.header.frameLength);
            results.push_back(frameResult(std::move(frame.header), std::move(frame.payload)));
            continue;
        }
        if (status.code == VxlfFrameError::IncompleteHeader) {
            break;
        }
        if (status.code == VxlfFrameError::IncompletePayload) {
            startGathering(pending, frame.header);
            consumed += pending.size();
            break;
        }
        VxlfScanResult error;
        error.kind = VxlfScanResultKind::Error;
        error.errorCode = status.code;
        error.message = status.message;
        results.push_back(std::move(error));
        // The damaged frame's bytes up to the next magic belong to its error, not to a resync.
        const std::size_t next = findMagic(pending, 1);
        consumed += next == std::string::npos ? 1 : next;
    }
    return consumed;
}

}  // namespace vexlor::xs
