// Assembles the same bytes in random chunks and in one go: both must end alike, and the packets must
// re-encode to exactly the bytes they came from.
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "wire/av_assembler.h"
#include "wire_fuzz_input.h"

using namespace vexlor::xs;

namespace {

struct Run {
    std::vector<std::uint8_t> reencoded;
    std::string failure;
    std::uint64_t buffered = 0;
};

// Fills run in place: the targets keep their runs across inputs so their buffers are reused.
void assemble(const std::vector<std::uint8_t>& bytes, fuzz::ChunkSizes* sizes, Run& run) {
    AvPacketAssembler assembler;
    run.reencoded.clear();
    run.failure.clear();
    run.buffered = 0;
    try {
        for (std::size_t at = 0; at < bytes.size();) {
            const std::size_t limit = std::min(bytes.size() - at, AvPacketAssembler::maxChunkBytes);
            const std::size_t count = sizes == nullptr ? limit : std::min(sizes->next(limit), limit);
            for (const AvPacket& packet : assembler.push(std::span<const std::uint8_t>(bytes).subspan(at, count))) {
                const std::vector<std::uint8_t> encoded = encodeAvPacket(packet);
                run.reencoded.insert(run.reencoded.end(), encoded.begin(), encoded.end());
            }
            at += count;
        }
        run.buffered = assembler.bufferedBytes();
    } catch (const std::runtime_error& failure) {
        run.failure = failure.what();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::WireFuzzInput input;
    static Run chunked;
    static Run whole;
    fuzz::splitInput(data, size, input);
    if (input.reseal) {
        fuzz::resealStream(input.bytes, input.overrun);
    }
    fuzz::ChunkSizes sizes(input.seed);
    assemble(input.bytes, &sizes, chunked);
    assemble(input.bytes, nullptr, whole);
    if (chunked.failure != whole.failure) {
        std::abort();
    }
    if (chunked.failure.empty()) {
        if (chunked.reencoded != whole.reencoded || chunked.buffered != whole.buffered ||
            chunked.reencoded.size() + chunked.buffered != input.bytes.size()) {
            std::abort();
        }
    }
    // Whatever was accepted is a canonical prefix of the input.
    if (chunked.reencoded.size() > input.bytes.size() ||
        !std::equal(chunked.reencoded.begin(), chunked.reencoded.end(), input.bytes.begin())) {
        std::abort();
    }
    return 0;
}
