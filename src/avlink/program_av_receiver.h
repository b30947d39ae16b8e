#pragma once

#include <filesystem>

#include "avlink/av_receiver_bootstrap.h"
#include "avlink/av_receiver_services.h"
#include "shell/parent_control_pipe.h"

namespace vexlor::xs {

// The receive-av command: returns 0 after STOP, expiry or the window's close; every failure leaves as an
// exception, with the other failures it observed on standard error.
int runProgramAvReceiver(const std::filesystem::path& bootstrapJsonPath);

// The command once its bootstrap is read and its control pipe open, with the outside world in `services`.
int receiveProgramAv(const AvReceiverBootstrap& bootstrap, ParentControlPipe& controlPipe,
                     const AvReceiverServices& services);

}  // namespace vexlor::xs
