#pragma once

#include <filesystem>

namespace vexlor::xs {

int runProgramAvReceiver(const std::filesystem::path& bootstrapJsonPath);

}  // namespace vexlor::xs
