#include "avlink/program_av_receiver.h"

#include <stdexcept>

namespace vexlor::xs {

int runProgramAvReceiver(const std::filesystem::path& /*bootstrapJsonPath*/) {
    throw std::runtime_error("The receive-av command is not available in this build.");
}

}  // namespace vexlor::xs
