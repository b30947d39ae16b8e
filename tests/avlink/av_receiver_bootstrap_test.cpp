/*
 * Checks parsing of an AV receiver bootstrap: a valid document read field by field, and each bound
 * failing with its own message, against fixed UTC and steady clocks. Cases edit a valid member map
 * with withChanges, rebuild the document and compare the thrown message, or "no failure", with the
 * expected one. The last row shows that the endpoint check runs before the generation check.
 */
#include "avlink/av_receiver_bootstrap.h"

#include <gtest/gtest.h>

#include "config_members.h"
#include "support/failure.h"

namespace vexlor::xs {
namespace {

using test::failureOf;
using test::quoted;
using test::repeated;

constexpr std::uint64_t now = 1'765'000'000'000;
// The authority deadline is this steady value plus the time left to expiry in ns, so a one-minute
// expiry gives 60,000,000,000 ns more.
constexpr std::int64_t steadyNow = 7'000'000'000;
// Shared by the dimension and frame rate rows; the receiver has no bitrate bound.
constexpr const char* shapeMessage = "AV receiver expected 422p10 video shape or cadence is invalid.";
constexpr const char* expiryMessage = "AV receiver authority expiry is invalid.";

// Parses cleanly: 1920x1080 at 50/1 fps, expiry one minute after now, and an unknown key that the
// parse ignores.
test::ConfigMembers validMembers() {
    return {{"inputUrl", quoted("srt://0.0.0.0:9000?mode=listener")},
            {"audioEndpointId", quoted("xs_sink_b")},
            {"expectedGeneration", quoted("0123456789abcdef0123456789abcdef")},
            {"expectedProfileId", quoted("studio-A_1")},
            {"expectedWidth", "1920"},
            {"expectedHeight", "1080"},
            {"expectedFpsNumerator", "50"},
            {"expectedFpsDenominator", "1"},
            {"expiresAtEpochMs", std::to_string(now + 60'000)},
            {"somethingElse", "true"}};
}

// Pins both clocks so the derived deadline in the first test is exact.
AvReceiverBootstrap parse(const test::ConfigMembers& members) {
    return parseAvReceiverBootstrap(test::documentOf(members), now, steadyNow);
}

TEST(AvReceiverBootstrap, ReadsEveryFieldOfAValidBootstrap) {
    const AvReceiverBootstrap bootstrap = parse(validMembers());
    EXPECT_EQ(bootstrap.inputUrl, "srt://0.0.0.0:9000?mode=listener");
    EXPECT_EQ(bootstrap.audioEndpointId, "xs_sink_b");
    // Hex pairs decode one per byte: the first pair "01" gives 0x01 and the eighth pair "ef" gives
    // 0xEF.
    EXPECT_EQ(bootstrap.expectedGeneration[0], 0x01);
    EXPECT_EQ(bootstrap.expectedGeneration[7], 0xEF);
    EXPECT_EQ(bootstrap.expectedProfileId, "studio-A_1");
    EXPECT_EQ(bootstrap.expectedWidth, 1920u);
    EXPECT_EQ(bootstrap.expectedFpsNumerator, 50u);
    EXPECT_EQ(bootstrap.expiresAtEpochMs, now + 60'000);
    // 60,000 ms after now becomes 60,000 × 1,000,000 ns after steadyNow.
    EXPECT_EQ(bootstrap.authorityDeadlineNs, steadyNow + std::int64_t{60'000} * 1'000'000);
}

// Worked bounds: 8193 ASCII bytes are refused by the document reader, which reports its own
// configuration message. 2049 ASCII characters are 2049 UTF-16 units, one over 2048. 1024
// four-byte astral characters are 4096 bytes but 2048 UTF-16 units as surrogate pairs, so they
// pass: the limit counts UTF-16 units, not characters. 7680x2160 passes and 8192x4320 does not,
// and 10 fps passes where 9 fails.
TEST(AvReceiverBootstrap, EachBoundHasItsMessage) {
    const struct {
        const char* label;
        test::ConfigMembers changes;  // "" removes the key
        // nullptr means the parse must succeed.
        const char* message;
    } cases[] = {
        {"upper-case scheme",
         {{"inputUrl", quoted("SRT://x")}},
         "AV receiver requires a declared SRT or TCP transport."},
        {"bare srt scheme", {{"inputUrl", quoted("srt://")}}, nullptr},
        {"no endpoint", {{"audioEndpointId", quoted("")}}, "AV receiver requires an explicit render endpoint."},
        // The document reader already refuses strings beyond 8,192 bytes.
        {"endpoint over 8192 bytes",
         {{"audioEndpointId", quoted(repeated("a", 8193))}},
         "Invalid native worker configuration."},
        {"endpoint over 2048 units",
         {{"audioEndpointId", quoted(repeated("a", 2049))}},
         "AV receiver render endpoint encoding is invalid."},
        {"endpoint of 2048 astral halves", {{"audioEndpointId", quoted(repeated("\xf0\x9f\x94\x8a", 1024))}}, nullptr},
        {"upper-case generation",
         {{"expectedGeneration", quoted("0123456789ABCDEF0123456789ABCDEF")}},
         "AV receiver source generation encoding is invalid."},
        {"31-character generation",
         {{"expectedGeneration", quoted(repeated("1", 31))}},
         "AV receiver requires an exact source generation."},
        {"zero generation",
         {{"expectedGeneration", quoted(repeated("0", 32))}},
         "AV receiver source generation is empty."},
        {"31-character profile", {{"expectedProfileId", quoted(repeated("Z", 31))}}, nullptr},
        {"32-character profile",
         {{"expectedProfileId", quoted(repeated("Z", 32))}},
         "AV receiver expected profile is invalid."},
        {"profile with a space", {{"expectedProfileId", quoted("a b")}}, "AV receiver expected profile is invalid."},
        {"7680 x 2160", {{"expectedWidth", "7680"}, {"expectedHeight", "2160"}}, nullptr},
        {"8192 x 4320 beyond 64 MiB", {{"expectedWidth", "8192"}, {"expectedHeight", "4320"}}, shapeMessage},
        {"odd width", {{"expectedWidth", "1921"}}, shapeMessage},
        {"10 fps", {{"expectedFpsNumerator", "10"}}, nullptr},
        {"9 fps", {{"expectedFpsNumerator", "9"}}, shapeMessage},
        {"missing denominator", {{"expectedFpsDenominator", ""}}, shapeMessage},
        {"negative height", {{"expectedHeight", "-2"}}, "Invalid native worker configuration."},
        {"missing profile", {{"expectedProfileId", ""}}, "Invalid native worker configuration."},
        {"expiry now", {{"expiresAtEpochMs", std::to_string(now)}}, expiryMessage},
        {"seven days", {{"expiresAtEpochMs", std::to_string(now + 604'800'000)}}, nullptr},
        {"seven days and a millisecond", {{"expiresAtEpochMs", std::to_string(now + 604'800'001)}}, expiryMessage},
        {"endpoint before generation",
         {{"audioEndpointId", quoted("")}, {"expectedGeneration", quoted("x")}},
         "AV receiver requires an explicit render endpoint."},
    };
    // Each row starts again from validMembers, so rows never see each other's edits.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const test::ConfigMembers members = test::withChanges(validMembers(), c.changes);
        // A row without a message expects failureOf to report "no failure".
        EXPECT_EQ(failureOf([&] { parse(members); }), c.message != nullptr ? c.message : "no failure");
    }
}

}  // namespace
}  // namespace vexlor::xs
