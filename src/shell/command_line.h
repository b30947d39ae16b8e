#pragma once

#include <filesystem>
#include <string_view>

namespace vexlor::xs {

inline constexpr std::string_view kWorkerVersion = "0.1.0-task061-vxlf-receive";

// Writes the usage text to standard error and returns the usage exit code 64.
int printUsage();

// The value after the first exact match of flagName at positions 2..argc-2, as a path.
std::filesystem::path findRequiredFlag(int argc, const char* const* argv, std::string_view flagName);

// UTF-8 text to a filesystem path (Linux paths are the UTF-8 bytes themselves).
std::filesystem::path pathFromUtf8(std::string_view utf8Text);

}  // namespace vexlor::xs
