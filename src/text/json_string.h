#pragma once

#include <string>
#include <string_view>

namespace vexlor::xs {

// How a JSON string body writes the bytes below 0x20; quote and backslash are always escaped and every
// other byte is copied as it is, so UTF-8 passes through untouched.
enum class JsonControlBytes {
    ShortForms,  // \b \t \n \f \r as their two-character escapes, the other control bytes copied
    Unicode,     // every control byte as \u00xx (lowercase hex)
};

// Appends the body of a JSON string (no quotes) for any bytes.
void appendJsonStringBody(std::string& out, std::string_view text, JsonControlBytes controls);

// The body of a JSON string as event lines, summaries and the displays list write it (short forms).
std::string escapeJsonString(std::string_view text);

}  // namespace vexlor::xs
