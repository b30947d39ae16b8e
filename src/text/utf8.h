#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace vexlor::xs {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no cut-off sequence.
bool isStrictUtf8(std::string_view bytes);

// The number of UTF-16 code units the text decodes to, or empty when it is not strict UTF-8.
std::optional<std::size_t> utf16LengthOfUtf8(std::string_view bytes);

}  // namespace vexlor::xs
