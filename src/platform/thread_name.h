#pragma once

namespace vexlor::xs {

// Names the calling thread (at most 15 characters are kept) so that people and tools measuring the
// process from outside can tell its threads apart. Best effort.
void nameCurrentThread(const char* name);

}  // namespace vexlor::xs
