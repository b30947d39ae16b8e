/*
 * Declares the entry point of the publish command, given the path of its target document.
 */
#pragma once

#include <filesystem>

namespace vexlor::xs {

int runPublish(const std::filesystem::path& targetJsonPath);

}  // namespace vexlor::xs
