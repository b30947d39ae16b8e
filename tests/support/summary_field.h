#pragma once

#include <string>

namespace vexlor::xs::test {

// The JSON text of one field of a flat summary object (a quoted string stays quoted), or "(absent)".
std::string summaryField(const std::string& summary, const std::string& key);

}  // namespace vexlor::xs::test
