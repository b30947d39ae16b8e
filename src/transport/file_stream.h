#pragma once

#include <filesystem>
#include <memory>

#include "transport/byte_stream.h"

namespace vexlor::xs {

std::unique_ptr<ByteStreamReader> openFileReader(const std::filesystem::path& path);

// Creates or truncates the file; its directory must exist.
std::unique_ptr<ByteStreamWriter> openFileWriter(const std::filesystem::path& path);

}  // namespace vexlor::xs
