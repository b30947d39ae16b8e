#pragma once

#include <filesystem>

namespace vexlor::xs {

int runProgramAvPublisher(const std::filesystem::path& targetJsonPath);

}  // namespace vexlor::xs
