/*
 * Helpers that turn a map of raw JSON member values into a parsed config document, so tests can
 * start from a valid set and add, replace or remove keys per case.
 */
#pragma once

#include <map>
#include <string>

#include "shell/config_document.h"

namespace vexlor::xs::test {

// A document's members as raw JSON values, edited per case; an empty value removes the key.
using ConfigMembers = std::map<std::string, std::string>;

// Works on a copy; an empty value removes the key, and any other value replaces or adds it.
inline ConfigMembers withChanges(ConfigMembers members, const ConfigMembers& changes) {
    for (const auto& [key, value] : changes) {
        if (value.empty()) {
            members.erase(key);
        } else {
            members[key] = value;
        }
    }
    return members;
}

// Values are inserted verbatim, so strings must already carry their quotes; std::map puts keys in
// sorted order.
inline ConfigDocument documentOf(const ConfigMembers& members) {
    std::string text = "{";
    for (const auto& [key, value] : members) {
        if (text.size() > 1) {
            text += ',';
        }
        text.append("\"").append(key).append("\":").append(value);
    }
    text += '}';
    return parseConfigDocument(text);
}

inline std::string quoted(const std::string& text) { return "\"" + text + "\""; }

inline std::string repeated(const std::string& piece, std::size_t count) {
    std::string text;
    for (std::size_t index = 0; index < count; ++index) {
        text += piece;
    }
    return text;
}

}  // namespace vexlor::xs::test
