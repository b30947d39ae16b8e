#include "text/json_string.h"

#include <gtest/gtest.h>

#include <string>

namespace vexlor::xs {
namespace {

// Every control byte, the two escaped printable bytes, and bytes that pass through (slash, DEL, UTF-8
// and a byte that is not UTF-8 at all).
std::string everyKindOfByte() {
    std::string text;
    for (int byte = 0; byte < 0x20; ++byte) {
        text.push_back(static_cast<char>(byte));
    }
    return text + "\"\\/\x7f\xc3\xa9\xff";
}

std::string body(std::string_view text, JsonControlBytes controls) {
    std::string out = "kept:";
    appendJsonStringBody(out, text, controls);
    return out;
}

TEST(JsonStringBody, ShortFormsEscapeQuoteBackslashAndFiveControlsOnly) {
    const std::string expected = std::string("kept:\x00\x01\x02\x03\x04\x05\x06\x07", 13) + "\\b\\t\\n\x0b\\f\\r" +
                                 "\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f" +
                                 "\\\"\\\\/\x7f\xc3\xa9\xff";
    EXPECT_EQ(body(everyKindOfByte(), JsonControlBytes::ShortForms), expected);
    EXPECT_EQ(escapeJsonString(everyKindOfByte()), expected.substr(5));
    // The event lines' own cases.
    EXPECT_EQ(escapeJsonString("a\"b\\c\n"), "a\\\"b\\\\c\\n");
    EXPECT_EQ(escapeJsonString(""), "");
}

TEST(JsonStringBody, UnicodeEscapesEveryControlByteInLowercaseHex) {
    const std::string expected =
        "kept:\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\u0008\\u0009\\u000a\\u000b\\u000c\\u000d"
        "\\u000e\\u000f\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c"
        "\\u001d\\u001e\\u001f\\\"\\\\/\x7f\xc3\xa9\xff";
    EXPECT_EQ(body(everyKindOfByte(), JsonControlBytes::Unicode), expected);
}

}  // namespace
}  // namespace vexlor::xs
