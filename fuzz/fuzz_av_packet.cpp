// Decodes arbitrary bytes as one AV packet; a packet that decodes is canonical, so encoding it must give
// back exactly the input, which must decode again.
#include <cstdlib>
#include <stdexcept>

#include "wire/av_packet.h"
#include "wire_fuzz_input.h"

using namespace vexlor::xs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::WireFuzzInput input = fuzz::splitInput(data, size);
    if (input.reseal && !input.bytes.empty()) {
        fuzz::resealAt(input.bytes, 0);
    }
    AvPacket packet;
    try {
        packet = decodeAvPacket(input.bytes);
    } catch (const std::runtime_error&) {
        return 0;
    }
    const AvPacketHeader header = decodeAvPacketHeader(input.bytes);
    const std::vector<std::uint8_t> encoded = encodeAvPacket(packet);
    if (encoded != input.bytes || header.payloadLength != packet.payload.size()) {
        std::abort();
    }
    if (encodeAvPacket(decodeAvPacket(encoded)) != encoded) {
        std::abort();
    }
    return 0;
}
