/*
 * Detects AVX2 with BMI2 once per process, and lets a per-thread scope force the scalar kernels,
 * restoring the earlier choice when the scope ends so scopes nest.
 */
#include "jpegxs/codec/cpu_features.h"

namespace vexlor::xs {

namespace {

thread_local bool scalarKernels = false;

}  // namespace

bool jxsCpuHasAvx2() {
    static const bool supported = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("bmi2") != 0;
    }();
    return supported && !scalarKernels;
}

JxsScalarKernelScope::JxsScalarKernelScope(bool scalar) : previous_(scalarKernels) { scalarKernels = scalar; }

JxsScalarKernelScope::~JxsScalarKernelScope() { scalarKernels = previous_; }

}  // namespace vexlor::xs
