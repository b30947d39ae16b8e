/*
 * Parses a bounded, flat JSON object of scalars into a key-sorted map and serves typed lookups on
 * it. loadConfigDocument reads at most the size limit from a file and hands the bytes to
 * parseConfigDocument. That function checks the length and strict UTF-8 before ConfigParser walks
 * the text once, left to right, with a single cursor. Nesting, fractions and exponents never
 * parse, because a value can only be a string, an integer, true, false or null. The getters then
 * check each value's type and range at lookup time, and each fault in parsing or lookup throws the
 * same invalid-configuration message.
 */
#include "shell/config_document.h"

#include <fstream>
#include <limits>
#include <stdexcept>
#include <vector>

#include "text/utf8.h"

namespace vexlor::xs {

namespace {

constexpr const char* kInvalidConfiguration = "Invalid native worker configuration.";
// These limits count decoded bytes, after escapes are resolved: a key holds at most 128 bytes and
// a string value at most 8192.
constexpr std::size_t kMaxKeyBytes = 128;
constexpr std::size_t kMaxStringBytes = 8'192;
// 2^63 is the largest magnitude a negative number may have, so -9223372036854775808 is the lowest
// value accepted.
constexpr std::uint64_t kMostNegativeMagnitude = std::uint64_t{1} << 63;

[[noreturn]] void failInvalid() { throw std::runtime_error(kInvalidConfiguration); }

// A single forward pass over input already known to be strict UTF-8.
class ConfigParser {
public:
    explicit ConfigParser(std::string_view text) : text_(text) {}

    // Parses the whole text as one object. A comma directly before '}' fails, because the next
    // member must begin with a quote.
    std::map<std::string, ConfigValue, std::less<>> parseObject() {
        std::map<std::string, ConfigValue, std::less<>> members;
        skipWhitespace();
        expect('{');
        skipWhitespace();
        if (peek() == '}') {
            ++position_;
        } else {
            while (true) {
                // The count is checked before each member is read, so 64 members pass and a 65th
                // fails as soon as it begins.
                if (members.size() == ConfigDocument::kMaxMembers) {
                    failInvalid();
                }
                skipWhitespace();
                std::string key = parseString(kMaxKeyBytes);
                skipWhitespace();
                expect(':');
                skipWhitespace();
                ConfigValue value = parseValue();
                // A repeated key fails instead of overwriting the first value.
                if (!members.emplace(std::move(key), std::move(value)).second) {
                    failInvalid();
                }
                skipWhitespace();
                if (peek() == '}') {
                    ++position_;
                    break;
                }
                expect(',');
            }
        }
        skipWhitespace();
        // Anything after the closing brace other than whitespace fails.
        if (position_ != text_.size()) {
            failInvalid();
        }
        return members;
    }

private:
    // 0 past the end: no structural byte is NUL, so every expectation fails there.
    char peek() const { return position_ < text_.size() ? text_[position_] : '\0'; }

    void expect(char wanted) {
        if (peek() != wanted) {
            failInvalid();
        }
        ++position_;
    }

    void skipWhitespace() {
        while (position_ < text_.size()) {
            const char c = text_[position_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
                return;
            }
            ++position_;
        }
    }

    // Dispatches on the first byte. Anything unlisted, including '[' or '{', goes to
    // parseUnsigned, which fails for lack of digits.
    ConfigValue parseValue() {
        switch (peek()) {
            case '"': return parseString(kMaxStringBytes);
            case '-': {
                ++position_;
                const std::uint64_t magnitude = parseUnsigned();
                // Zero is refused, so "-0" never parses. Magnitudes above 2^63 would not fit in
                // int64.
                if (magnitude == 0 || magnitude > kMostNegativeMagnitude) {
                    failInvalid();
                }
                // -(M - 1) - 1 stays inside i64 for M = 2^63.
                return ConfigNegativeInteger{-static_cast<std::int64_t>(magnitude - 1) - 1};
            }
            case 'f': expectWord("false"); return false;
            case 't': expectWord("true"); return true;
            case 'n': expectWord("null"); return nullptr;
            default: return parseUnsigned();
        }
    }

    void expectWord(std::string_view word) {
        // substr stops at the end of the text, so a truncated word such as "tru" compares unequal
        // and fails.
        if (text_.substr(position_, word.size()) != word) {
            failInvalid();
        }
        position_ += word.size();
    }

    // Reads a run of decimal digits with no sign; the caller has already consumed any '-'.
    std::uint64_t parseUnsigned() {
        const std::size_t start = position_;
        std::uint64_t value = 0;
        while (position_ < text_.size() && text_[position_] >= '0' && text_[position_] <= '9') {
            const auto digit = static_cast<std::uint64_t>(text_[position_] - '0');
            // This rejects any digit that would overflow before it is added.
            // "18446744073709551615" is accepted, but "18446744073709551616" fails on its last
            // digit.
            if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                failInvalid();
            }
            value = value * 10 + digit;
            ++position_;
        }
        const std::size_t digits = position_ - start;
        // "0" is accepted, while "07" or "00" fails.
        if (digits == 0 || (digits > 1 && text_[start] == '0')) {
            failInvalid();
        }
        const char next = peek();
        // The number must end at whitespace, a comma or '}', which rules out fractions, exponents
        // and text such as "12ab".
        if (next != ' ' && next != '\t' && next != '\n' && next != '\r' && next != ',' && next != '}') {
            failInvalid();
        }
        return value;
    }

    // Reads from the opening quote to the closing one and resolves escapes. limitBytes caps the
    // stored, decoded bytes, not the length of the source text.
    std::string parseString(std::size_t limitBytes) {
        expect('"');
        std::string stored;
        while (true) {
            if (position_ >= text_.size()) {
                failInvalid();
            }
            const char c = text_[position_++];
            if (c == '"') {
                return stored;
            }
            // Raw control bytes must be escaped. Bytes of 0x80 and above pass through unchanged,
            // since the whole text was already checked as UTF-8.
            if (static_cast<unsigned char>(c) < 0x20) {
                failInvalid();
            }
            if (c != '\\') {
                append(stored, c, limitBytes);
                continue;
            }
            if (position_ >= text_.size()) {
                failInvalid();
            }
            switch (text_[position_++]) {
                case '"': append(stored, '"', limitBytes); break;
                case '\\': append(stored, '\\', limitBytes); break;
                case '/': append(stored, '/', limitBytes); break;
                case 'b': append(stored, '\b', limitBytes); break;
                case 'f': append(stored, '\f', limitBytes); break;
                case 'n': append(stored, '\n', limitBytes); break;
                case 'r': append(stored, '\r', limitBytes); break;
                case 't': append(stored, '\t', limitBytes); break;
                case 'u': appendCodePoint(stored, parseEscapedCodePoint(), limitBytes); break;
                default: failInvalid();
            }
        }
    }

    std::uint32_t parseEscapedCodePoint() {
        const std::uint32_t first = parseHex4();
        if (first >= 0xDC00 && first <= 0xDFFF) {
            failInvalid();
        }
        if (first < 0xD800 || first > 0xDBFF) {
            return first;
        }
        if (text_.substr(position_, 2) != "\\u") {
            failInvalid();
        }
        position_ += 2;
        const std::uint32_t second = parseHex4();
        if (second < 0xDC00 || second > 0xDFFF) {
            failInvalid();
        }
        return 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
    }

    std::uint32_t parseHex4() {
        // This check comes before the loop, so reading four characters never runs past the end of
        // the text.
        if (text_.size() - position_ < 4) {
            failInvalid();
        }
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[position_++];
            std::uint32_t nibble = 0;
            if (c >= '0' && c <= '9') {
                nibble = static_cast<std::uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                nibble = static_cast<std::uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                nibble = static_cast<std::uint32_t>(c - 'A' + 10);
            } else {
                failInvalid();
            }
            value = (value << 4) | nibble;
        }
        return value;
    }

    // The limit is checked per byte, so a multi-byte character that would cross the limit fails
    // even if its first bytes fit.
    static void append(std::string& stored, char c, std::size_t limitBytes) {
        if (stored.size() >= limitBytes) {
            failInvalid();
        }
        stored.push_back(c);
    }

    // Encodes the code point as UTF-8 in one to four bytes; for example, 0xE9 becomes 0xC3 0xA9.
    static void appendCodePoint(std::string& stored, std::uint32_t codePoint, std::size_t limitBytes) {
        if (codePoint < 0x80) {
            append(stored, static_cast<char>(codePoint), limitBytes);
        } else if (codePoint < 0x800) {
            append(stored, static_cast<char>(0xC0 | (codePoint >> 6)), limitBytes);
            append(stored, static_cast<char>(0x80 | (codePoint & 0x3F)), limitBytes);
        } else if (codePoint < 0x10000) {
            append(stored, static_cast<char>(0xE0 | (codePoint >> 12)), limitBytes);
            append(stored, static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)), limitBytes);
            append(stored, static_cast<char>(0x80 | (codePoint & 0x3F)), limitBytes);
        } else {
            append(stored, static_cast<char>(0xF0 | (codePoint >> 18)), limitBytes);
            append(stored, static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)), limitBytes);
            append(stored, static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)), limitBytes);
            append(stored, static_cast<char>(0x80 | (codePoint & 0x3F)), limitBytes);
        }
    }

    std::string_view text_;
    std::size_t position_ = 0;
};

}  // namespace

// std::less<> lets the map be searched with the string_view directly, without building a
// std::string.
const ConfigValue* ConfigDocument::find(std::string_view key) const {
    const auto found = members_.find(key);
    return found == members_.end() ? nullptr : &found->second;
}

// A member set to null, or to any other non-string, is a fault rather than an absence; only a
// missing key yields nullopt.
std::optional<std::string> ConfigDocument::getOptionalString(std::string_view key) const {
    const ConfigValue* value = find(key);
    if (value == nullptr) {
        return std::nullopt;
    }
    const auto* text = std::get_if<std::string>(value);
    if (text == nullptr || text->find('\0') != std::string::npos) {
        failInvalid();
    }
    return *text;
}

// Fails when the key is absent, and also for every fault that getOptionalString raises.
std::string ConfigDocument::getString(std::string_view key) const {
    std::optional<std::string> text = getOptionalString(key);
    if (!text) {
        failInvalid();
    }
    return std::move(*text);
}

// The default applies only to a missing key; a present non-boolean, null included, fails.
bool ConfigDocument::getBool(std::string_view key, bool defaultValue) const {
    const ConfigValue* value = find(key);
    if (value == nullptr) {
        return defaultValue;
    }
    const auto* flag = std::get_if<bool>(value);
    if (flag == nullptr) {
        failInvalid();
    }
    return *flag;
}

// Accepts both integer kinds: unsigned values up to 2147483647 and negative values down to
// -2147483648.
std::optional<std::int32_t> ConfigDocument::getOptionalInt32(std::string_view key) const {
    const ConfigValue* value = find(key);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (const auto* positive = std::get_if<std::uint64_t>(value)) {
        if (*positive > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
            failInvalid();
        }
        return static_cast<std::int32_t>(*positive);
    }
    if (const auto* negative = std::get_if<ConfigNegativeInteger>(value)) {
        if (negative->value < std::numeric_limits<std::int32_t>::min()) {
            failInvalid();
        }
        return static_cast<std::int32_t>(negative->value);
    }
    // Strings, booleans and null all reach this point and fail.
    failInvalid();
}

// Builds on the 64-bit getter, so a negative or non-integer value fails there before the 32-bit
// range check runs.
std::optional<std::uint32_t> ConfigDocument::getOptionalUint32(std::string_view key) const {
    const std::optional<std::uint64_t> wide = getOptionalUint64(key);
    if (wide && *wide > std::numeric_limits<std::uint32_t>::max()) {
        failInvalid();
    }
    return wide ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*wide)) : std::nullopt;
}

// Only the unsigned alternative qualifies; a negative number fails rather than being converted.
std::optional<std::uint64_t> ConfigDocument::getOptionalUint64(std::string_view key) const {
    const ConfigValue* value = find(key);
    if (value == nullptr) {
        return std::nullopt;
    }
    const auto* positive = std::get_if<std::uint64_t>(value);
    if (positive == nullptr) {
        failInvalid();
    }
    return *positive;
}

// Empty text fails, as does text over 65536 bytes or text that is not strict UTF-8. These checks
// run before parsing, which is what allows ConfigParser to copy non-ASCII bytes without checking
// them.
ConfigDocument parseConfigDocument(std::string_view text) {
    if (text.empty() || text.size() > kMaxConfigDocumentBytes || !isStrictUtf8(text)) {
        failInvalid();
    }
    ConfigDocument document;
    document.members_ = ConfigParser(text).parseObject();
    return document;
}

// Views the same bytes as characters, without copying them, and applies the text overload's
// checks.
ConfigDocument parseConfigDocument(std::span<const std::byte> bytes) {
    return parseConfigDocument(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

ConfigDocument loadConfigDocument(const std::filesystem::path& path) {
    std::ifstream input(path, std::ios::binary);
    if (!input.is_open()) {
        throw std::runtime_error("Cannot open native worker configuration.");
    }
    // One byte beyond the limit: filling it proves the file too large without reading further.
    std::vector<char> buffer(kMaxConfigDocumentBytes + 1, '\0');
    input.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // Reaching the end of a short file sets failbit, not badbit, so only a real read error trips
    // bad(). gcount gives the bytes actually read. An empty file gets past this point and fails in
    // parseConfigDocument.
    const auto count = static_cast<std::size_t>(input.gcount());
    if (input.bad() || count > kMaxConfigDocumentBytes) {
        failInvalid();
    }
    return parseConfigDocument(std::string_view(buffer.data(), count));
}

}  // namespace vexlor::xs
