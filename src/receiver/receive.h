/*
 * Declares the receive entry point, which takes the path of its bootstrap document.
 */
#pragma once

#include <filesystem>

namespace vexlor::xs {

int runReceive(const std::filesystem::path& bootstrapJsonPath);

}  // namespace vexlor::xs
