#pragma once

namespace vexlor::xs {

// Runs the one command named by argv[1] and returns the process exit code.
int dispatchCommand(int argc, const char* const* argv);

}  // namespace vexlor::xs
