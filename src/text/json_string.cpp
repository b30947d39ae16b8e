/*
 * Escapes arbitrary bytes into a JSON string body. Quote and backslash always get a backslash and
 * bytes from 0x20 up pass through. Control bytes take the form the caller picks, and
 * escapeJsonString picks the short forms.
 */
#include "text/json_string.h"

namespace vexlor::xs {
namespace {

// The two-character escape of a control byte, or 0 when it has none.
char shortForm(unsigned char byte) {
    switch (byte) {
        case '\b': return 'b';
        case '\t': return 't';
        case '\n': return 'n';
        case '\f': return 'f';
        case '\r': return 'r';
        default: return 0;
    }
}

}  // namespace

void appendJsonStringBody(std::string& out, std::string_view text, JsonControlBytes controls) {
    constexpr char hexDigits[] = "0123456789abcdef";
    for (const char character : text) {
        const auto byte = static_cast<unsigned char>(character);
        if (byte == '"' || byte == '\\') {
            out.push_back('\\');
            out.push_back(character);
        } else if (byte >= 0x20) {
            out.push_back(character);
        } else if (controls == JsonControlBytes::Unicode) {
            out.append("\\u00");
            out.push_back(hexDigits[byte >> 4]);
            out.push_back(hexDigits[byte & 0x0F]);
        } else if (const char escape = shortForm(byte); escape != 0) {
            out.push_back('\\');
            out.push_back(escape);
        } else {
            // In short-form mode a control byte without a two-letter escape, such as 0x01, is
            // copied raw.
            out.push_back(character);
        }
    }
}

std::string escapeJsonString(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size() + 8);
    appendJsonStringBody(escaped, text, JsonControlBytes::ShortForms);
    return escaped;
}

}  // namespace vexlor::xs
