#pragma once

namespace vexlor::xs {

// Keeps freed heap memory in the process instead of handing it back to the system at once, so that the
// frame-sized buffers a relay frees and allocates again every frame do not fault their pages in anew
// (on virtual machines about a millisecond per quarter-megabyte frame, right between pacing and write).
void retainFreedMemory();

}  // namespace vexlor::xs
