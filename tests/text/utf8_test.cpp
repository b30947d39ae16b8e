/*
 * Drives both UTF-8 checks from one table: each case holds bytes and the expected UTF-16 length,
 * or nullopt where the bytes are not strict UTF-8, and isStrictUtf8 must agree with whether a
 * length exists.
 */
#include "text/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vexlor::xs {
namespace {

TEST(Utf8, CountsUtf16UnitsOfStrictTextAndRefusesEverythingElse) {
    const struct {
        const char* label;
        std::string bytes;
        // Four-byte sequences count two units, the surrogate pair UTF-16 needs; directly encoded
        // surrogates, overlong forms and values past U+10FFFF are refused.
        std::optional<std::size_t> units;
    } cases[] = {
        {"empty", "", 0},
        {"ASCII with a NUL", std::string("a\0b", 3), 3},
        {"two-byte lowest", "\xc2\x80", 1},
        {"three-byte highest below surrogates", "\xed\x9f\xbf", 1},
        {"three-byte above surrogates", "\xee\x80\x80", 1},
        {"astral counts twice", "\xf0\x9f\x94\x8a", 2},
        {"highest code point", "\xf4\x8f\xbf\xbf", 2},
        {"overlong two-byte", "\xc0\x80", std::nullopt},
        {"overlong three-byte", "\xe0\x9f\xbf", std::nullopt},
        {"overlong four-byte", "\xf0\x8f\xbf\xbf", std::nullopt},
        {"high surrogate", "\xed\xa0\x80", std::nullopt},
        {"low surrogate", "\xed\xbf\xbf", std::nullopt},
        {"above U+10FFFF", "\xf4\x90\x80\x80", std::nullopt},
        {"lead byte F5", "\xf5\x80\x80\x80", std::nullopt},
        {"lone continuation", "\x80", std::nullopt},
        {"cut off at the end", "ok\xe2\x82", std::nullopt},
        {"continuation missing mid-text", "\xe2\x28\xa1", std::nullopt},
    };
    for (const auto& c : cases) {
        // Names the failing case in the test output.
        SCOPED_TRACE(c.label);
        EXPECT_EQ(utf16LengthOfUtf8(c.bytes), c.units);
        EXPECT_EQ(isStrictUtf8(c.bytes), c.units.has_value());
    }
}

}  // namespace
}  // namespace vexlor::xs
