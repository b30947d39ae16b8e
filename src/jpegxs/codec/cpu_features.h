#pragma once

namespace vexlor::xs {

// The release build targets baseline x86-64-v2; the encoder's kernels pick their AVX2 forms at run time.
// False on this thread while a JxsScalarKernelScope asks for the plain kernels.
bool jxsCpuHasAvx2();

// Makes the encoder kernels called on this thread take their scalar forms while it lives (tests and benches
// compare the two paths end to end).
class JxsScalarKernelScope {
public:
    explicit JxsScalarKernelScope(bool scalar);
    ~JxsScalarKernelScope();
    JxsScalarKernelScope(const JxsScalarKernelScope&) = delete;
    JxsScalarKernelScope& operator=(const JxsScalarKernelScope&) = delete;

private:
    bool previous_;
};

}  // namespace vexlor::xs
