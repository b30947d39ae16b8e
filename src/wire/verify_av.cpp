#include "wire/verify_av.h"

#include <stdexcept>

namespace vexlor::xs {

int runVerifyAv(ByteStreamReader& /*input*/, ByteStreamWriter& /*roundtrip*/) {
    throw std::runtime_error("The verify-av command is not available in this build.");
}

}  // namespace vexlor::xs
