#pragma once

#include <cstdint>
#include <span>

#include "wire/vxlf_frame.h"

namespace vexlor::xs {

// Admits exactly the access units this worker handles: one constant-rate picture, main header in the
// fixed order CAP, PIH, CDT, WGT, SLH, three untransformed ten-bit components in 4:2:2 or 4:4:4, within
// the output bounds, and matching the framed metadata when a header is given. Throws a runtime error
// with the broken rule's sentence; keeps no state and allocates nothing.
void checkJpegXsAccessUnit(std::span<const std::uint8_t> accessUnit, const VxlfFrameHeader* header);

}  // namespace vexlor::xs
