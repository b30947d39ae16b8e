#pragma once

#include <concepts>
#include <string>
#include <string_view>

namespace vexlor::xs {

// Comma-separated JSON members without spaces: event bodies and summary objects.
class JsonMembers {
public:
    template <std::integral Integer>
    requires(!std::same_as<Integer, bool>) JsonMembers& add(std::string_view key, Integer value) {
        appendKey(key);
        text_ += std::to_string(value);
        return *this;
    }
    JsonMembers& add(std::string_view key, bool value);
    // A string value, escaped and quoted.
    JsonMembers& add(std::string_view key, std::string_view value);
    JsonMembers& add(std::string_view key, const char* value) { return add(key, std::string_view(value)); }
    JsonMembers& add(std::string_view key, const std::string& value) { return add(key, std::string_view(value)); }
    // A double in fixed notation with exactly three decimals.
    JsonMembers& addFixed3(std::string_view key, double value);
    // A value that is already JSON text.
    JsonMembers& addRaw(std::string_view key, std::string_view json);

    const std::string& text() const { return text_; }
    std::string object() const;

private:
    void appendKey(std::string_view key);

    std::string text_;
};

// The body of an event line: "event" first, then the members added.
JsonMembers eventBody(std::string_view eventName);

}  // namespace vexlor::xs
