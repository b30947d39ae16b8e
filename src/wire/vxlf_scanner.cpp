#include "wire/vxlf_scanner.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vexlor::xs {

namespace {

constexpr char magic[4] = {'V', 'X', 'L', 'F'};

// Offset of the first magic at or after `from`, or npos.
std::size_t findMagic(std::span<const std::uint8_t> bytes, std::size_t from) {
    if (bytes.size() < from + sizeof magic) {
        return std::string::npos;
    }
    const void* const hit = memmem(bytes.data() + from, bytes.size() - from, magic, sizeof magic);
    return hit == nullptr ? std::string::npos : static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - bytes.data());
}

// Length of the longest tail (at most 3 bytes) that could be the start of a magic split across pushes.
std::size_t magicPrefixTail(std::span<const std::uint8_t> bytes) {
    for (std::size_t length = std::min<std::size_t>(3, bytes.size()); length > 0; --length) {
        if (std::memcmp(bytes.data() + bytes.size() - length, magic, length) == 0) {
            return length;
        }
    }
    return 0;
}

VxlfScanResult resyncResult(std::uint64_t droppedBytes) {
    VxlfScanResult result;
    result.kind = VxlfScanResultKind::Resync;
    result.droppedBytes = droppedBytes;
    return result;
}

}  // namespace

void VxlfFrameScanner::consume(std::size_t count) {
    consumed_ += count;
    awaitedLength_ = 0;
}

std::vector<VxlfScanResult> VxlfFrameScanner::push(std::span<const std::byte> bytes) {
    return push(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::vector<VxlfScanResult> VxlfFrameScanner::push(std::span<const std::uint8_t> bytes) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    std::vector<VxlfScanResult> results;
    // A frame whose header was accepted earlier is only worth another look once it can be complete.
    if (awaitedLength_ != 0 && bufferedBytes() < awaitedLength_) {
        return results;
    }
    while (consumed_ < buffer_.size()) {
        std::span<const std::uint8_t> pending(buffer_.data() + consumed_, buffer_.size() - consumed_);
        const std::size_t start = findMagic(pending, 0);
        if (start == std::string::npos) {
            const std::size_t dropped = pending.size() - magicPrefixTail(pending);
            if (dropped != 0) {
                consume(dropped);
                results.push_back(resyncResult(dropped));
            }
            break;
        }
        if (start > 0) {
            consume(start);
            results.push_back(resyncResult(start));
            pending = pending.subspan(start);
        }
        VxlfScanResult result;
        VxlfFrame frame;
        const VxlfDecodeStatus status = tryDecodeVxlfFrame(pending, frame);
        if (status.ok) {
            consume(static_cast<std::size_t>(frame.header.frameLength));
            result.kind = VxlfScanResultKind::Frame;
            result.header = std::move(frame.header);
            result.payload = std::move(frame.payload);
            results.push_back(std::move(result));
            continue;
        }
        if (status.code == VxlfFrameError::IncompleteHeader) {
            break;
        }
        if (status.code == VxlfFrameError::IncompletePayload) {
            awaitedLength_ = frame.header.frameLength;
            break;
        }
        result.kind = VxlfScanResultKind::Error;
        result.errorCode = status.code;
        result.message = status.message;
        results.push_back(std::move(result));
        // The damaged frame's bytes up to the next magic belong to its error, not to a resync.
        const std::size_t next = findMagic(pending, 1);
        consume(next == std::string::npos ? 1 : next);
    }
    // Compact once per push so the buffer never carries consumed bytes into the next one.
    if (consumed_ != 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_));
        consumed_ = 0;
    }
    return results;
}

}  // namespace vexlor::xs
