/*
 * Finds a key's value by regex, not with a JSON parser, and returns the value's text exactly as
 * written.
 */
#include "support/summary_field.h"

#include <regex>

namespace vexlor::xs::test {

std::string summaryField(const std::string& summary, const std::string& key) {
    std::smatch match;
    // A quoted value may hold escaped quotes.
    const std::regex pattern("\"" + key + "\":(\"(?:[^\"\\\\]|\\\\.)*\"|[^,}]*)");
    if (!std::regex_search(summary, match, pattern)) {
        return "(absent)";
    }
    return match[1];
}

}  // namespace vexlor::xs::test
