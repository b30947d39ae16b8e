#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace vexlor::xs {

// One scalar member value. A negative integer is kept apart from an unsigned one so that no lookup
// can mistake one for the other.
struct ConfigNegativeInteger {
    std::int64_t value = -1;
    bool operator==(const ConfigNegativeInteger&) const = default;
};

using ConfigValue = std::variant<std::nullptr_t, std::string, std::uint64_t, ConfigNegativeInteger, bool>;

// One flat JSON object of at most 64 scalar members, keys ordered by plain byte comparison.
class ConfigDocument {
public:
    static constexpr std::size_t kMaxMembers = 64;

    // Absent key: failure. Present: a string without a NUL byte.
    std::string getString(std::string_view key) const;
    std::optional<std::string> getOptionalString(std::string_view key) const;
    bool getBool(std::string_view key, bool defaultValue) const;
    std::optional<std::int32_t> getOptionalInt32(std::string_view key) const;
    std::optional<std::uint32_t> getOptionalUint32(std::string_view key) const;
    std::optional<std::uint64_t> getOptionalUint64(std::string_view key) const;

    bool contains(std::string_view key) const { return members_.find(key) != members_.end(); }
    const std::map<std::string, ConfigValue, std::less<>>& members() const { return members_; }

    bool operator==(const ConfigDocument&) const = default;

private:
    friend ConfigDocument parseConfigDocument(std::string_view text);

    const ConfigValue* find(std::string_view key) const;

    std::map<std::string, ConfigValue, std::less<>> members_;
};

inline constexpr std::size_t kMaxConfigDocumentBytes = 65'536;

// Every fault is "Invalid native worker configuration."; a file that does not open is
// "Cannot open native worker configuration.".
ConfigDocument loadConfigDocument(const std::filesystem::path& path);
ConfigDocument parseConfigDocument(std::span<const std::byte> bytes);
ConfigDocument parseConfigDocument(std::string_view text);

}  // namespace vexlor::xs
