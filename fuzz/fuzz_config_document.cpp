// Any input either parses into a document or fails with the one configuration message; a parsed
// document written back as JSON parses to the same document.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "shell/config_document.h"

namespace {

using vexlor::xs::ConfigDocument;
using vexlor::xs::ConfigNegativeInteger;

void writeString(std::string& out, const std::string& text) {
    out += '"';
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // The unsigned char cast keeps bytes from 0x80 up, which are negative as signed
                // char, from being taken as controls.
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04x",
                                  static_cast<unsigned>(static_cast<unsigned char>(c)));
                    out += escape;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

// Writes members in the order members() yields them. bool is the fallback branch, so a value of
// any other alternative would make std::get<bool> throw bad_variant_access.
std::string writeDocument(const ConfigDocument& document) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : document.members()) {
        if (!first) {
            out += ',';
        }
        first = false;
        writeString(out, key);
        out += ':';
        if (std::holds_alternative<std::nullptr_t>(value)) {
            out += "null";
        } else if (const auto* text = std::get_if<std::string>(&value)) {
            writeString(out, *text);
        } else if (const auto* positive = std::get_if<std::uint64_t>(&value)) {
            out += std::to_string(*positive);
        } else if (const auto* negative = std::get_if<ConfigNegativeInteger>(&value)) {
            out += std::to_string(negative->value);
        } else {
            out += std::get<bool>(value) ? "true" : "false";
        }
    }
    return out + "}";
}

}  // namespace

// Any input must either parse or fail with exactly the configuration message. Any other message
// aborts, and other exception types escape uncaught.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    ConfigDocument document;
    try {
        document = vexlor::xs::parseConfigDocument(text);
    } catch (const std::runtime_error& failure) {
        if (std::string_view(failure.what()) != "Invalid native worker configuration.") {
            std::abort();
        }
        return 0;
    }
    // Escapes written here are never longer than the ones they replace, so the copy stays in bounds.
    if (vexlor::xs::parseConfigDocument(writeDocument(document)) != document) {
        // Abort when the written-back document parses differently, which the fuzzer reports as a
        // crash.
        std::abort();
    }
    return 0;
}
