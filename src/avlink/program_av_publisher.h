#pragma once

#include <filesystem>

#include "avlink/av_publisher_services.h"
#include "avlink/av_publisher_target.h"
#include "shell/parent_control_pipe.h"

namespace vexlor::xs {

// The publish-av command: returns 0 after the parent's STOP; every failure leaves as an exception.
int runProgramAvPublisher(const std::filesystem::path& targetJsonPath);

// The command once its target is read and its control pipe open, with the outside world in `services`.
int publishProgramAv(const AvPublisherTarget& target, ParentControlPipe& controlPipe,
                     const AvPublisherServices& services);

}  // namespace vexlor::xs
