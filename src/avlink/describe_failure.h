#pragma once

#include <exception>
#include <string>

namespace vexlor::xs {

// How an aggregated AV failure names one failure: "none" when empty, a standard exception's own sentence,
// "unrecognized native failure" for anything else.
std::string describeFailure(const std::exception_ptr& failure);

}  // namespace vexlor::xs
