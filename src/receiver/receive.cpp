#include "receiver/receive.h"

#include <stdexcept>

namespace vexlor::xs {

int runReceive(const std::filesystem::path& /*bootstrapJsonPath*/) {
    throw std::runtime_error("The receive command is not available in this build.");
}

}  // namespace vexlor::xs
