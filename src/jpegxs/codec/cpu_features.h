#pragma once

namespace vexlor::xs {

// The release build targets baseline x86-64-v2; the encoder's kernels pick their AVX2 forms at run time.
bool jxsCpuHasAvx2();

}  // namespace vexlor::xs
