/*
 * Tests the configuration parser, its typed lookups and the file loader against a narrow JSON
 * subset. parseConfigDocument must accept only one flat object with at most 64 members. Values may
 * be strings, integers, true, false or null, with strict UTF-8, bounded key and value lengths and
 * no duplicate keys. Every rejection must surface as the single text kInvalid, captured through
 * failureOf. Each getter accepts only its own kind and range and fails otherwise, while a missing
 * key gives an empty optional or the default. loadConfigDocument reads at most 65,536 bytes and
 * reports a file it cannot open with a separate message.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "shell/config_document.h"
#include "support/failure.h"
#include "support/temp_dir.h"

namespace vexlor::xs {
namespace {

constexpr const char* kInvalid = "Invalid native worker configuration.";

using test::failureOf;

// Builds an object of count members with a comma only between members; members(2) gives
// {"k0":1,"k1":1} and members(0) gives {}.
std::string members(int count) {
    std::string text = "{";
    for (int i = 0; i < count; ++i) {
        if (i > 0) {
            text += ',';
        }
        text += "\"k";
        text += std::to_string(i);
        text += "\":1";
    }
    return text + "}";
}

// Builds one string member whose key and value have exact byte lengths, to probe the 128-byte key
// and 8192-byte value limits; stringMember(2, 3) gives {"kk":"vvv"}.
std::string stringMember(std::size_t keyBytes, std::size_t valueBytes) {
    return "{\"" + std::string(keyBytes, 'k') + "\":\"" + std::string(valueBytes, 'v') + "\"}";
}

struct SyntaxCase {
    const char* name;
    std::string text;
    // True means parseConfigDocument must return without throwing; false means it must fail with
    // kInvalid.
    bool accepted;
};

TEST(ConfigDocumentParse, AcceptsExactlyTheNarrowSubset) {
    const std::string e9 = "\\u00e9";  // two stored bytes
    // Limits count stored bytes after unescaping, not source characters. 8190 plain bytes plus the
    // six-character escape that stores two bytes make 8192 and pass, while 8191 plus two make 8193
    // and fail; the key rows apply the same count to the 128 limit. The number rows bracket the
    // int64 minimum and uint64 maximum, and "-0" is refused.
    const SyntaxCase cases[] = {
        {"empty input", "", false},
        {"only whitespace", " \t\r\n", false},
        {"empty object", "{}", true},
        {"empty object padded", " \r\n\t{ \n} \t", true},
        {"64 members", members(64), true},
        {"65 members", members(65), false},
        {"key of 128 bytes", stringMember(128, 1), true},
        {"key of 129 bytes", stringMember(129, 1), false},
        {"value of 8192 bytes", stringMember(1, 8192), true},
        {"value of 8193 bytes", stringMember(1, 8193), false},
        {"escape counts its bytes: 8190 + 2", "{\"k\":\"" + std::string(8190, 'v') + e9 + "\"}", true},
        {"escape counts its bytes: 8191 + 2", "{\"k\":\"" + std::string(8191, 'v') + e9 + "\"}", false},
        {"key escape at 128", "{\"" + std::string(126, 'k') + e9 + "\":1}", true},
        {"key escape at 129", "{\"" + std::string(127, 'k') + e9 + "\":1}", false},
        {"most negative i64", "{\"a\":-9223372036854775808}", true},
        {"below i64", "{\"a\":-9223372036854775809}", false},
        {"minus zero", "{\"a\":-0}", false},
        {"space after minus", "{\"a\":- 1}", false},
        {"largest u64", "{\"a\":18446744073709551615}", true},
        {"above u64", "{\"a\":18446744073709551616}", false},
        {"leading zero", "{\"a\":01}", false},
        {"double zero", "{\"a\":00}", false},
        {"zero", "{\"a\":0}", true},
        {"float", "{\"a\":2.5}", false},
        {"exponent", "{\"a\":1e3}", false},
        {"plus sign", "{\"a\":+1}", false},
        {"number at end of input", "{\"a\":1", false},
        {"trailing comma", "{\"a\":1,}", false},
        {"top-level array", "[1]", false},
        {"nested object", "{\"a\":{}}", false},
        {"array value", "{\"a\":[]}", false},
        {"duplicate keys with equal values", "{\"a\":1,\"a\":1}", false},
        {"keys differing only by escape are equal", "{\"a\":1,\"\\u0061\":2}", false},
        {"byte-order mark", "\xEF\xBB\xBF{}", false},
        {"0xC0 inside an unread string", "{\"a\":1,\"z\":\"\xC0\x80\"}", false},
        {"overlong three-byte form", "{\"a\":\"\xE0\x80\xAF\"}", false},
        {"encoded surrogate", "{\"a\":\"\xED\xA0\x80\"}", false},
        {"cut-off sequence at the end", "{}\xE2\x82", false},
        {"raw UTF-8 and DEL stored", "{\"a\":\"\xE2\x82\xAC\x7F\"}", true},
        {"control byte in a string", "{\"a\":\"x\x01y\"}", false},
        {"unknown escape", "{\"a\":\"\\x\"}", false},
        {"escapes", "{\"a\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00E9\\uD83D\\uDE00\"}", true},
        {"lone high surrogate", "{\"a\":\"\\uD83D\"}", false},
        {"high surrogate then letter", "{\"a\":\"\\uD83Dx\"}", false},
        {"lone low surrogate", "{\"a\":\"\\uDE00\"}", false},
        {"short hex", "{\"a\":\"\\u12\"}", false},
        {"NUL escape parses", "{\"a\":\"x\\u0000y\"}", true},
        {"input ends inside a string", "{\"a\":\"abc", false},
        {"words", "{\"a\":true,\"b\":false,\"c\":null}", true},
        {"misspelt word", "{\"a\":tru}", false},
        {"word with tail", "{\"a\":truex}", false},
        {"text after the object", "{} x", false},
        {"second object", "{}{}", false},
        {"missing colon", "{\"a\" 1}", false},
        {"unquoted key", "{a:1}", false},
        {"missing comma", "{\"a\":1 \"b\":2}", false},
    };
    for (const auto& testCase : cases) {
        // All cases share one test, so the trace names the failing case.
        SCOPED_TRACE(testCase.name);
        if (testCase.accepted) {
            EXPECT_NO_THROW(parseConfigDocument(testCase.text));
        } else {
            EXPECT_EQ(failureOf([&] { parseConfigDocument(testCase.text); }), kInvalid);
        }
    }
}

TEST(ConfigDocumentParse, StoresValuesOfEveryKindInByteOrder) {
    // Keys are given out of order, and one key is two-byte UTF-8. The expected list shows
    // members() orders keys by plain bytes: "B" (0x42) before lowercase letters, "a" before "ab",
    // and the 0xC3 lead byte after all ASCII. The escapes in "b" are stored as UTF-8, with the
    // surrogate pair joined into one four-byte sequence.
    const ConfigDocument document =
        parseConfigDocument("{\"b\":\"x\\u00e9\\uD83D\\uDE00\",\"a\":-5,\"ab\":7,\"\xC3\xA9\":null,\"B\":true}");
    std::vector<std::string> keys;
    for (const auto& [key, value] : document.members()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "ab", "b", "\xC3\xA9"}));
    EXPECT_EQ(document.getString("b"), "x\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(document.getOptionalInt32("a"), -5);
    EXPECT_EQ(document.getOptionalUint64("ab"), 7u);
    EXPECT_TRUE(document.getBool("B", false));
    // The most negative int64 is kept exactly in the ConfigNegativeInteger alternative.
    EXPECT_EQ(
        std::get<ConfigNegativeInteger>(parseConfigDocument("{\"m\":-9223372036854775808}").members().at("m")).value,
        std::numeric_limits<std::int64_t>::min());
}

TEST(ConfigDocumentLookup, EmptyDocumentGivesEmptyOptionalsAndDefaults) {
    // Whitespace around the object is allowed.
    const ConfigDocument document = parseConfigDocument(" {} ");
    EXPECT_FALSE(document.getOptionalString("a"));
    EXPECT_FALSE(document.getOptionalInt32("a"));
    EXPECT_FALSE(document.getOptionalUint32("a"));
    EXPECT_FALSE(document.getOptionalUint64("a"));
    // With the key absent, getBool returns whichever default it is given.
    EXPECT_TRUE(document.getBool("a", true));
    EXPECT_FALSE(document.getBool("a", false));
    // Unlike the optional getters, getString requires the key to be present.
    EXPECT_EQ(failureOf([&] { document.getString("a"); }), kInvalid);
}

TEST(ConfigDocumentLookup, NeverConvertsBetweenKindsAndChecksRanges) {
    // Values sit exactly at and one past each 32-bit bound, so the range checks are tested on both
    // sides.
    const ConfigDocument document = parseConfigDocument(
        "{\"i32max\":2147483647,\"i32min\":-2147483648,\"i32over\":2147483648,\"i32under\":-2147483649,"
        "\"u32max\":4294967295,\"u32over\":4294967296,\"minus1\":-1,\"one\":1,\"text1\":\"1\",\"nul\":\"a\\u0000b\","
        "\"null\":null,\"yes\":true,\"empty\":\"\"}");
    EXPECT_EQ(document.getOptionalInt32("i32max"), 2147483647);
    EXPECT_EQ(document.getOptionalInt32("i32min"), -2147483647 - 1);
    EXPECT_EQ(document.getOptionalUint32("u32max"), 4294967295u);
    // A value too big for 32 bits is still read through the 64-bit getter.
    EXPECT_EQ(document.getOptionalUint64("u32over"), 4294967296u);
    EXPECT_EQ(document.getOptionalString("empty"), "");

    // Each call must fail with kInvalid. The calls are out-of-range integers, negative numbers
    // read as unsigned, the string "1" read as a number, 1 read as a bool or string, true read as
    // an integer, strings holding a NUL byte, and null read through any typed getter. So null is
    // never treated as an absent key.
    const std::vector<std::function<void()>> failing = {
        [&] { document.getOptionalInt32("i32over"); },  [&] { document.getOptionalInt32("i32under"); },
        [&] { document.getOptionalUint32("u32over"); }, [&] { document.getOptionalUint32("minus1"); },
        [&] { document.getOptionalUint64("minus1"); },  [&] { document.getOptionalUint64("text1"); },
        [&] { document.getBool("one", false); },        [&] { document.getOptionalString("one"); },
        [&] { document.getOptionalInt32("yes"); },      [&] { document.getString("nul"); },
        [&] { document.getOptionalString("nul"); },     [&] { document.getString("null"); },
        [&] { document.getOptionalString("null"); },    [&] { document.getBool("null", true); },
        [&] { document.getOptionalInt32("null"); },     [&] { document.getOptionalUint32("null"); },
        [&] { document.getOptionalUint64("null"); },
    };
    for (std::size_t i = 0; i < failing.size(); ++i) {
        // Gives the index of the failing call.
        SCOPED_TRACE(i);
        EXPECT_EQ(failureOf(failing[i]), kInvalid);
    }
}

TEST(ConfigDocumentLoad, ReadsAtMost64KiBFromTheFile) {
    test::TempDir dir;
    std::string exact = "{\"a\":1}";
    // Padding with spaces keeps the JSON valid at exactly 65,536 bytes, so over.json differs only
    // by one byte past the limit.
    exact.resize(65'536, ' ');
    test::writeFileBytes(dir / "exact.json", exact);
    test::writeFileBytes(dir / "over.json", exact + " ");
    test::writeFileBytes(dir / "empty.json", "");
    test::writeFileBytes(dir / "blank.json", "  \n");

    EXPECT_EQ(loadConfigDocument(dir / "exact.json").getOptionalUint64("a"), 1u);
    for (const char* name : {"over.json", "empty.json", "blank.json"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(failureOf([&] { loadConfigDocument(dir / name); }), kInvalid);
    }
    // A missing file fails with a different message from a malformed one.
    EXPECT_EQ(failureOf([&] { loadConfigDocument(dir / "missing.json"); }), "Cannot open native worker configuration.");
}

}  // namespace
}  // namespace vexlor::xs
