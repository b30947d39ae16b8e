#pragma once

#include <cstdint>
#include <span>

namespace vexlor::xs {

// CRC-32/ISO-HDLC (the zlib and Ethernet CRC); both VXLF formats protect header and payload with it.
std::uint32_t crc32(std::span<const std::uint8_t> bytes);

}  // namespace vexlor::xs
