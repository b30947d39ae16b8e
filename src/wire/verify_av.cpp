#include "wire/verify_av.h"

#include <array>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "wire/av_assembler.h"

namespace vexlor::xs {

int runVerifyAv(ByteStreamReader& input, ByteStreamWriter& roundtrip) {
    AvPacketAssembler assembler;
    std::array<std::byte, 4'096> buffer;
    std::uint64_t videoPackets = 0;
    std::uint64_t audioPackets = 0;
    for (;;) {
        const std::uint64_t count = input.read(buffer);
        if (count == 0) {
            break;
        }
        for (const AvPacket& packet : assembler.push(std::span<const std::byte>(buffer.data(), count))) {
            const std::vector<std::uint8_t> bytes = encodeAvPacket(packet);
            roundtrip.write(std::as_bytes(std::span(bytes)));
            ++(packet.mediaKind == avMediaVideo ? videoPackets : audioPackets);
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
