#include "relay/publish.h"

#include <stdexcept>

namespace vexlor::xs {

int runPublish(const std::filesystem::path& /*targetJsonPath*/) {
    throw std::runtime_error("The publish command is not available in this build.");
}

}  // namespace vexlor::xs
