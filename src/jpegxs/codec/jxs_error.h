#pragma once

#include <stdexcept>

namespace vexlor::xs {

// Raised by the codec for any codestream it cannot accept; the text names the broken rule.
class JxsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace vexlor::xs
