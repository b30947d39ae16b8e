// Scans the same bytes whole and in chunks: frames, errors and what is left buffered must not depend on
// where the stream was cut; only how skipped bytes are reported may.
#include <cstdlib>

#include "wire/vxlf_scanner.h"
#include "wire_fuzz_input.h"

using namespace vexlor::xs;

namespace {

// Moves the frames and errors of results to the end of kept and adds up what the resyncs dropped; kept
// lives across runs, so its capacity is reused instead of grown again result by result.
void keepWithoutResyncs(std::vector<VxlfScanResult>&& results, std::vector<VxlfScanResult>& kept,
                        std::uint64_t& droppedBytes) {
    for (VxlfScanResult& result : results) {
        if (result.kind == VxlfScanResultKind::Resync) {
            if (result.droppedBytes == 0) {
                std::abort();
            }
            droppedBytes += result.droppedBytes;
        } else {
            kept.push_back(std::move(result));
        }
    }
}

bool same(const VxlfScanResult& a, const VxlfScanResult& b) {
    return a.kind == b.kind && a.errorCode == b.errorCode && a.message == b.message &&
           a.header.frameId == b.header.frameId && a.header.frameLength == b.header.frameLength &&
           a.header.payloadCrc == b.header.payloadCrc && a.header.profileId == b.header.profileId &&
           a.payload == b.payload;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::WireFuzzInput input;
    fuzz::splitInput(data, size, input);
    if (input.reseal) {
        fuzz::resealStream(input.bytes, input.overrun);
    }
    const std::vector<std::uint8_t>& bytes = input.bytes;

    // Kept across runs for their capacity, and emptied before returning: libFuzzer reruns an input to look
    // for leaks whenever a run frees fewer blocks than it allocates.
    static std::vector<VxlfScanResult> expected;
    static std::vector<VxlfScanResult> actual;

    VxlfFrameScanner whole;
    std::uint64_t wholeDropped = 0;
    keepWithoutResyncs(whole.push(bytes), expected, wholeDropped);

    VxlfFrameScanner chunked;
    fuzz::ChunkSizes sizes(input.seed);
    std::uint64_t chunkedDropped = 0;
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t count = std::min(sizes.next(bytes.size()), bytes.size() - at);
        keepWithoutResyncs(chunked.push(std::span<const std::uint8_t>(bytes).subspan(at, count)), actual,
                           chunkedDropped);
        at += count;
    }

    if (actual.size() != expected.size() || chunked.bufferedBytes() != whole.bufferedBytes()) {
        std::abort();
    }
    std::uint64_t frameBytes = 0;
    for (std::size_t index = 0; index < actual.size(); ++index) {
        if (!same(actual[index], expected[index])) {
            std::abort();
        }
        if (actual[index].kind == VxlfScanResultKind::Frame) {
            frameBytes += actual[index].header.frameLength;
            if (actual[index].payload.size() != actual[index].header.payloadLength) {
                std::abort();
            }
        }
    }
    // Every byte is a frame's, dropped, an error's or still buffered: never counted twice.
    if (frameBytes + wholeDropped + whole.bufferedBytes() > bytes.size() ||
        frameBytes + chunkedDropped + chunked.bufferedBytes() > bytes.size()) {
        std::abort();
    }
    expected.clear();
    actual.clear();
    return 0;
}
