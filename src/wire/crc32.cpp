/*
 * Computes the VXLF header and payload checksums by calling libdeflate's CRC-32 with a starting
 * value of 0.
 */
#include "wire/crc32.h"

#include <libdeflate.h>

namespace vexlor::xs {

std::uint32_t crc32(std::span<const std::uint8_t> bytes) { return libdeflate_crc32(0, bytes.data(), bytes.size()); }

}  // namespace vexlor::xs
