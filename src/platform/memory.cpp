#include "platform/memory.h"

#include <malloc.h>

namespace vexlor::xs {

void retainFreedMemory() {
    // A fixed mmap threshold also stops glibc from raising it and then trimming the heap after each frame.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
}

}  // namespace vexlor::xs
