/*
 * Declares the AV verification run, which reassembles an input stream and writes out its
 * re-encoded packets.
 */
#pragma once

#include "transport/byte_stream.h"

namespace vexlor::xs {

int runVerifyAv(ByteStreamReader& input, ByteStreamWriter& roundtrip);

}  // namespace vexlor::xs
