#include "avlink/program_av_publisher.h"

#include <stdexcept>

namespace vexlor::xs {

int runProgramAvPublisher(const std::filesystem::path& /*targetJsonPath*/) {
    throw std::runtime_error("The publish-av command is not available in this build.");
}

}  // namespace vexlor::xs
