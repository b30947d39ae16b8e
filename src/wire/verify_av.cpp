#include "wire/verify_av.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "wire/av_assembler.h"

namespace vexlor::xs {

namespace {

// The assembler is fed 4 KiB at a time, which fixes the packets that reach the copy before a defect;
// reading sixteen such chunks at once only saves system calls and leaves the cut where it was.
constexpr std::size_t pushBytes = 4'096;
constexpr std::size_t readBytes = 16 * pushBytes;

}  // namespace

int runVerifyAv(ByteStreamReader& input, ByteStreamWriter& roundtrip) {
    AvPacketAssembler assembler;
    std::vector<std::byte> buffer(readBytes);
    std::uint64_t videoPackets = 0;
    std::uint64_t audioPackets = 0;
    for (;;) {
        const auto count = static_cast<std::size_t>(input.read(buffer));
        if (count == 0) {
            break;
        }
        for (std::size_t at = 0; at < count; at += pushBytes) {
            const std::span<const std::byte> chunk(buffer.data() + at, std::min(pushBytes, count - at));
            for (const AvPacket& packet : assembler.push(chunk)) {
                // The re-encoded header, then the payload from where it already is: the bytes of one
                // encoded packet without copying a large picture once more.
                const auto header = encodeAvPacketHeader(packet);
                roundtrip.write(std::as_bytes(std::span(header)));
                roundtrip.write(std::as_bytes(std::span(packet.payload)));
                ++(packet.mediaKind == avMediaVideo ? videoPackets : audioPackets);
            }
        }
    }
    if (assembler.bufferedBytes() != 0 || videoPackets + audioPackets == 0) {
        throw std::runtime_error("Incomplete or empty AV stream.");
    }
    roundtrip.flush();
    const std::string line = "{\"videoPackets\":" + std::to_string(videoPackets) +
                             ",\"audioPackets\":" + std::to_string(audioPackets) + "}\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return 0;
}

}  // namespace vexlor::xs
