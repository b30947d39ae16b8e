/*
 * Builds the inside of a JSON object by appending "key":value pairs to one string. appendKey puts
 * a comma before every member but the first, object() wraps the text in braces, and eventBody
 * starts a body with its "event" member.
 */
#include "shell/json_members.h"

#include <cstdio>

#include "text/json_string.h"

namespace vexlor::xs {

void JsonMembers::appendKey(std::string_view key) {
    if (!text_.empty()) {
        text_ += ',';
    }
    text_ += '"';
    // Keys are copied unescaped, so each must already be valid JSON string text.
    text_ += key;
    text_ += "\":";
}

JsonMembers& JsonMembers::add(std::string_view key, bool value) {
    appendKey(key);
    text_ += value ? "true" : "false";
    return *this;
}

JsonMembers& JsonMembers::add(std::string_view key, std::string_view value) {
    appendKey(key);
    text_ += '"';
    text_ += escapeJsonString(value);
    text_ += '"';
    return *this;
}

JsonMembers& JsonMembers::addFixed3(std::string_view key, double value) {
    char digits[64];
    // "%.3f" rounds to three decimals: 2.0 becomes 2.000 and 0.12345 becomes 0.123.
    std::snprintf(digits, sizeof digits, "%.3f", value);
    appendKey(key);
    text_ += digits;
    return *this;
}

JsonMembers& JsonMembers::addRaw(std::string_view key, std::string_view json) {
    appendKey(key);
    text_ += json;
    return *this;
}

std::string JsonMembers::object() const {
    std::string json;
    json.reserve(text_.size() + 2);
    json += '{';
    json += text_;
    json += '}';
    return json;
}

JsonMembers eventBody(std::string_view eventName) {
    JsonMembers body;
    body.add("event", eventName);
    return body;
}

}  // namespace vexlor::xs
