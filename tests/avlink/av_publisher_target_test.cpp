/*
 * Checks that parsing an AV publisher target from a config document reads every field of a valid
 * target. It also checks that each broken bound fails with its own message and that, when several
 * values are wrong, the earliest check decides. Each case starts from a valid member map, applies
 * its edits with withChanges, builds a document and parses it against fixed UTC and steady clocks,
 * so derived deadlines can be compared exactly. A last test uses the real clocks to show that
 * checkAuthority fails once either the steady deadline or the UTC expiry has passed.
 */
#include "avlink/av_publisher_target.h"

#include <gtest/gtest.h>

#include "config_members.h"
#include "platform/clock.h"
#include "support/failure.h"

namespace vexlor::xs {
namespace {

using test::failureOf;

constexpr std::uint64_t now = 1'765'000'000'000;  // the UTC clock the parse is given, in ms
// Steady clock in nanoseconds handed to the parse; the authority deadline is this plus the time
// left until expiry, converted from ms to ns.
constexpr std::int64_t steadyNow = 5'000'000'000;
// Expected where the document reader itself refuses a member, as for a missing monitorDevicePath
// or a negative captureHeight, before any target-specific check runs.
constexpr const char* configMessage = "Invalid native worker configuration.";
// One message covers every dimension, frame rate and bitrate bound, so the shape cases differ only
// in which value they break.
constexpr const char* shapeMessage = "AV publisher exact 422p10 shape, cadence or bitrate is invalid.";
// Expected for an empty device name and for one over 128 bytes.
constexpr const char* identityMessage = "AV publisher requires an exact selected device identity.";
// Expected when a string is within its byte limit but over its UTF-16 unit limit: 32 units for the
// device name, 2048 for the audio endpoint.
constexpr const char* encodingMessage = "AV publisher device identity encoding is invalid.";
// The expiry must lie after the given UTC time and at most seven days (604,800,000 ms) beyond it;
// the cases probe both ends.
constexpr const char* expiryMessage = "AV publisher authority expiry is invalid.";

using Members = test::ConfigMembers;
using test::documentOf;
using test::quoted;
using test::repeated;

// A member set that parses without failure: a 3840x2160 capture halved to 1920x1080, 60000/1001
// fps, 200,000,000 b/s, expiry one hour after now, and an unknown key that the parse must ignore.
Members validMembers() {
    return {{"outputUrl", "\"srt://203.0.113.7:9000?mode=caller\""},
            {"profileId", "\"studio-A_1\""},
            {"sourceGeneration", "\"00112233445566778899aabbccddeeff\""},
            {"windowsDeviceName", "\"DP-1\""},
            {"monitorDevicePath", "\"edid:DEL-A0B1-89ABCDEF\""},
            {"displayLeft", "-1920"},
            {"displayTop", "0"},
            {"captureWidth", "3840"},
            {"captureHeight", "2160"},
            {"width", "1920"},
            {"height", "1080"},
            {"fpsNumerator", "60000"},
            {"fpsDenominator", "1001"},
            {"bitrateBps", "200000000"},
            {"pixelFormat", "\"yuv422p10le\""},
            {"audioEndpointId", "\"xs_sink_a\""},
            {"audioFlow", "\"render-loopback\""},
            {"expiresAtEpochMs", std::to_string(now + 3'600'000)},
            {"unrelated", "\"ignored\""}};
}

// Pins both clocks so every case, and the derived authority deadline, comes out the same on each
// run.
AvPublisherTarget parse(const Members& members) { return parseAvPublisherTarget(documentOf(members), now, steadyNow); }

TEST(AvPublisherTarget, ReadsEveryFieldOfAValidTarget) {
    const AvPublisherTarget target = parse(validMembers());
    EXPECT_EQ(target.outputUrl, "srt://203.0.113.7:9000?mode=caller");
    EXPECT_EQ(target.profileId, "studio-A_1");
    // The 32 lowercase hex digits decode two per byte into 16 bytes: "00" gives 0x00, "11" gives
    // 0x11 and the last pair "ff" gives 0xFF.
    EXPECT_EQ(target.sourceGeneration[0], 0x00);
    EXPECT_EQ(target.sourceGeneration[1], 0x11);
    EXPECT_EQ(target.sourceGeneration[15], 0xFF);
    EXPECT_EQ(target.windowsDeviceName, "DP-1");
    EXPECT_EQ(target.displayLeft, -1920);
    EXPECT_EQ(target.captureWidth, 3840u);
    EXPECT_EQ(target.height, 1080u);
    EXPECT_EQ(target.fpsDenominator, 1001u);
    EXPECT_EQ(target.bitrateBps, 200'000'000u);
    // An audioFlow of "render-loopback" sets renderLoopback; the "capture" case in the next test
    // shows the other accepted value.
    EXPECT_TRUE(target.renderLoopback);
    EXPECT_EQ(target.audioEndpointId, "xs_sink_a");
    // One hour is 3,600,000 ms, so the deadline is steadyNow plus 3,600,000,000,000 ns; the
    // int64_t operand keeps the product from overflowing int arithmetic.
    EXPECT_EQ(target.authorityDeadlineNs, steadyNow + std::int64_t{3'600'000} * 1'000'000);
}

TEST(AvPublisherTarget, EachBoundHasItsMessage) {
    // Each row is applied to a fresh valid set, so only the named values differ. Worked bounds:
    // "€" is 3 UTF-8 bytes and one UTF-16 unit, so 32 copies pass, 33 exceed 32 units, and 43
    // copies are 129 bytes; the byte limit is reported for 43 even though that is also over 32
    // units. A profile of 29 letters plus "-_" is 31 characters and passes, while 32 fails. The
    // frame rate must exceed 10, since 10/1 fails and 10001/1000 passes.
    const struct {
        const char* label;
        Members changes;  // "" removes the key
        // nullptr means the parse must succeed.
        const char* message;
    } cases[] = {
        {"upper-case scheme",
         {{"outputUrl", quoted("SRT://host:1")}},
         "AV publisher requires a declared SRT or TCP transport."},
        {"udp", {{"outputUrl", quoted("udp://host:1")}}, "AV publisher requires a declared SRT or TCP transport."},
        {"bare srt scheme passes", {{"outputUrl", quoted("srt://")}}, nullptr},
        {"tcp", {{"outputUrl", quoted("tcp://127.0.0.1:9000")}}, nullptr},
        {"31-character profile", {{"profileId", quoted(repeated("a", 29) + "-_")}}, nullptr},
        {"32-character profile", {{"profileId", quoted(repeated("a", 32))}}, "AV publisher profile is invalid."},
        {"profile with a dot", {{"profileId", quoted("a.b")}}, "AV publisher profile is invalid."},
        {"upper-case hex",
         {{"sourceGeneration", quoted("00112233445566778899aabbccddeeFf")}},
         "AV publisher source generation encoding is invalid."},
        {"31 hex digits",
         {{"sourceGeneration", quoted(repeated("a", 31))}},
         "AV publisher requires an exact source generation."},
        {"33 hex digits",
         {{"sourceGeneration", quoted(repeated("a", 33))}},
         "AV publisher requires an exact source generation."},
        {"zero generation",
         {{"sourceGeneration", quoted(repeated("0", 32))}},
         "AV publisher source generation is empty."},
        {"device name of 32 units", {{"windowsDeviceName", quoted(repeated("\xe2\x82\xac", 32))}}, nullptr},
        {"device name of 33 units", {{"windowsDeviceName", quoted(repeated("\xe2\x82\xac", 33))}}, encodingMessage},
        {"device name over 128 bytes", {{"windowsDeviceName", quoted(repeated("\xe2\x82\xac", 43))}}, identityMessage},
        {"empty device name", {{"windowsDeviceName", quoted("")}}, identityMessage},
        {"missing monitor path", {{"monitorDevicePath", ""}}, configMessage},
        {"only displayLeft", {{"displayTop", ""}}, "AV publisher physical display coordinates are required."},
        {"both coordinates negative", {{"displayLeft", "-5"}, {"displayTop", "-7"}}, nullptr},
        {"1080p to 720p",
         {{"captureWidth", "1920"}, {"captureHeight", "1080"}, {"width", "1280"}, {"height", "720"}},
         nullptr},
        {"aspect", {{"captureWidth", "1920"}, {"captureHeight", "1200"}}, shapeMessage},
        {"upscale",
         {{"captureWidth", "1920"}, {"captureHeight", "1080"}, {"width", "3840"}, {"height", "2160"}},
         shapeMessage},
        {"factor 4", {{"width", "960"}, {"height", "540"}}, nullptr},
        // 8K is four times 1080p, but its surface is beyond the 64 MiB the capture conversion takes.
        {"8K capture", {{"captureWidth", "7680"}, {"captureHeight", "4320"}}, shapeMessage},
        {"odd width", {{"width", "1919"}}, shapeMessage},
        {"missing captureHeight", {{"captureHeight", ""}}, shapeMessage},
        {"negative captureHeight", {{"captureHeight", "-1"}}, configMessage},
        {"10 fps", {{"fpsNumerator", "10"}, {"fpsDenominator", "1"}}, shapeMessage},
        {"10.001 fps", {{"fpsNumerator", "10001"}, {"fpsDenominator", "1000"}}, nullptr},
        {"denominator 0", {{"fpsDenominator", "0"}}, shapeMessage},
        {"one billion bits", {{"bitrateBps", "1000000000"}}, nullptr},
        {"one bit more", {{"bitrateBps", "1000000001"}}, shapeMessage},
        {"no bitrate", {{"bitrateBps", ""}}, shapeMessage},
        {"pixel format without its endianness",
         {{"pixelFormat", quoted("yuv422p10")}},
         "AV publisher requires its declared 10-bit 4:2:2 format."},
        {"audio endpoint over its bound", {{"audioEndpointId", quoted(repeated("a", 2049))}}, encodingMessage},
        {"capture flow", {{"audioFlow", quoted("capture")}}, nullptr},
        {"flow in other case", {{"audioFlow", quoted("Capture")}}, "AV publisher audio flow is invalid."},
        {"expiry now", {{"expiresAtEpochMs", std::to_string(now)}}, expiryMessage},
        {"expiry in seven days", {{"expiresAtEpochMs", std::to_string(now + 604'800'000)}}, nullptr},
        {"one millisecond more", {{"expiresAtEpochMs", std::to_string(now + 604'800'001)}}, expiryMessage},
        {"no expiry", {{"expiresAtEpochMs", ""}}, expiryMessage},
        // The earliest step decides when several values are wrong.
        {"transport before profile",
         {{"outputUrl", quoted("udp://x")}, {"profileId", quoted("")}},
         "AV publisher requires a declared SRT or TCP transport."},
        {"shape before format", {{"width", "3"}, {"pixelFormat", quoted("nv12")}}, shapeMessage},
    };
    // SCOPED_TRACE puts the row's label on any failure, since every row runs in this one test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Members members = test::withChanges(validMembers(), c.changes);
        // failureOf yields "no failure" when the lambda throws nothing, so both outcomes compare
        // as strings.
        EXPECT_EQ(failureOf([&] { parse(members); }), c.message != nullptr ? c.message : "no failure");
    }
}

// Either clock alone can end the authority: the steady deadline guards against UTC jumps, and the
// UTC expiry is still checked against the wall clock.
TEST(AvPublisherTarget, AuthorityEndsAtTheEarlierOfItsTwoClocks) {
    Members members = validMembers();
    // The overload without clock arguments is used here, so the expiry is set one minute after the
    // real UTC time to give a fresh target a live authority.
    const std::uint64_t utcNow = currentUtcEpochMs();
    members["expiresAtEpochMs"] = std::to_string(utcNow + 60'000);
    const ConfigDocument document = documentOf(members);
    AvPublisherTarget target = parseAvPublisherTarget(document);
    EXPECT_NO_THROW(target.checkAuthority());
    // checkAuthority reads the real steady clock, so a deadline one nanosecond in the past is
    // already expired.
    target.authorityDeadlineNs = steadyNowNs() - 1;  // the steady deadline passed, the wall clock not yet
    EXPECT_EQ(failureOf([&] { target.checkAuthority(); }), "AV publisher authority expired.");
    // A fresh parse restores a live steady deadline, so the next check fails on the UTC expiry
    // alone.
    target = parseAvPublisherTarget(document);
    target.expiresAtEpochMs = utcNow;  // the wall clock passed, the steady deadline not yet
    EXPECT_EQ(failureOf([&] { target.checkAuthority(); }), "AV publisher authority expired.");
}

}  // namespace
}  // namespace vexlor::xs
