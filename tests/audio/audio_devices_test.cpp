/*
 * Checks the listing of program audio endpoints from end to end. encodeEndpointText turns one
 * string into a quoted JSON literal or fails with a fixed message, and buildAudioDevicesDocument
 * assembles a one-line JSON document from an AudioEndpointInventory. readAudioEndpointInventory
 * fills that inventory from a sound server. Unit cases compare exact strings or the text failureOf
 * reports, and scripted cases run a SimSoundServer through both the read and the build. The
 * command cases run the worker binary as a separate process, against a private PulseAudio server
 * and against one that cannot be reached.
 */
#include "audio/audio_devices.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/sim/sim_sound_server.h"
#include "support/failure.h"
#include "support/process.h"

namespace vexlor::xs {
namespace {

using test::failureOf;

// These must match the code's failure texts character for character, because every refusal below
// is checked by comparing strings.
constexpr const char* boundMessage = "Program audio endpoint metadata exceeds its bound.";
constexpr const char* utf16Message = "Program audio endpoint metadata is not valid UTF-16.";

// Builds texts right at or just past the bound; for example, repeated("a", 4097) is 4097 bytes.
std::string repeated(const std::string& piece, std::size_t count) {
    std::string text;
    for (std::size_t index = 0; index < count; ++index) {
        text += piece;
    }
    return text;
}

TEST(EncodeEndpointText, EscapesOnlyQuotesBackslashesAndControlBytes) {
    const struct {
        std::string text;
        std::string literal;
    } cases[] = {
        {"", "\"\""},
        {"Speakers (Realtek)", "\"Speakers (Realtek)\""},
        {"a\"b\\c/d", "\"a\\\"b\\\\c/d\""},
        {"tab\there\nline", "\"tab\\u0009here\\u000aline\""},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
        {"Lautsprecher \xc3\xbc \xf0\x9f\x94\x8a", "\"Lautsprecher \xc3\xbc \xf0\x9f\x94\x8a\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encodeEndpointText(c.text), c.literal);
    }
}

TEST(EncodeEndpointText, RefusesLongOrBrokenText) {
    // 4096 one-byte characters are the most accepted, and they encode to 4098 bytes because only
    // the two quotes are added.
    EXPECT_EQ(encodeEndpointText(repeated("a", 4096)).size(), 4098u);
    EXPECT_EQ(failureOf([] { encodeEndpointText(repeated("a", 4097)); }), boundMessage);
    // Code units, not characters: an astral character counts twice.
    EXPECT_NO_THROW(encodeEndpointText(repeated("\xf0\x9f\x94\x8a", 2048)));
    // 2048 four-byte characters already fill 4096 UTF-16 units, so one extra "a" passes the bound
    // even though the text has only 2049 characters.
    EXPECT_EQ(failureOf([] { encodeEndpointText(repeated("\xf0\x9f\x94\x8a", 2048) + "a"); }), boundMessage);
    // A three-byte UTF-8 character is one UTF-16 unit, so 4097 of them exceed the bound by one
    // unit.
    EXPECT_EQ(failureOf([] { encodeEndpointText(repeated("\xe2\x82\xac", 4097)); }), boundMessage);
    // An encoded surrogate and a truncated multibyte sequence are both refused with the UTF-16
    // message rather than copied through.
    EXPECT_EQ(failureOf([] { encodeEndpointText("lone \xed\xa0\x80 surrogate"); }), utf16Message);
    EXPECT_EQ(failureOf([] { encodeEndpointText("cut \xc3"); }), utf16Message);
}

// Fields are in aggregate order: id, capture flag, active flag, name; nullopt stands for a name
// the source could not supply.
AudioEndpointRecord endpoint(std::string id, bool capture, bool active, std::optional<std::string> name) {
    return {std::move(id), capture, active, std::move(name)};
}

// Even an empty inventory yields the full envelope: an empty default render id, an empty devices
// array and a trailing newline.
TEST(AudioDevicesDocument, IsExactForEmptyAndMixedInventories) {
    EXPECT_EQ(buildAudioDevicesDocument({}),
              "{\"protocolVersion\":\"vx-audio-devices-v1\",\"defaultRenderEndpointId\":\"\",\"devices\":[]}\n");

    AudioEndpointInventory captureOnly;
    // The capture default marks "mic" as isDefault, but the top-level field names only the render
    // default, which stays empty.
    captureOnly.defaultCaptureId = "mic";
    // An empty friendly name is accepted, unlike a missing one.
    captureOnly.endpoints = {endpoint("mic", true, true, "Mic \"A\""), endpoint("line", true, false, "")};
    EXPECT_EQ(
        buildAudioDevicesDocument(captureOnly),
        "{\"protocolVersion\":\"vx-audio-devices-v1\",\"defaultRenderEndpointId\":\"\",\"devices\":["
        "{\"id\":\"mic\",\"flow\":\"capture\",\"active\":true,\"isDefault\":true,\"friendlyName\":\"Mic \\\"A\\\"\"},"
        "{\"id\":\"line\",\"flow\":\"capture\",\"active\":false,\"isDefault\":false,\"friendlyName\":\"\"}]}\n");

    // isDefault compares within the endpoint's own flow only.
    AudioEndpointInventory crossed;
    // "shared" is the capture default but is listed as a render endpoint, so it is not marked
    // default; "out" matches the render default.
    crossed.defaultRenderId = "out";
    crossed.defaultCaptureId = "shared";
    crossed.endpoints = {endpoint("shared", false, true, "S"), endpoint("out", false, true, "O")};
    EXPECT_EQ(buildAudioDevicesDocument(crossed),
              "{\"protocolVersion\":\"vx-audio-devices-v1\",\"defaultRenderEndpointId\":\"out\",\"devices\":["
              "{\"id\":\"shared\",\"flow\":\"render\",\"active\":true,\"isDefault\":false,\"friendlyName\":\"S\"},"
              "{\"id\":\"out\",\"flow\":\"render\",\"active\":true,\"isDefault\":true,\"friendlyName\":\"O\"}]}\n");
}

TEST(AudioDevicesDocument, RefusesWhatItCannotDescribe) {
    AudioEndpointInventory full;
    // 256 endpoints is the largest inventory that builds.
    for (int index = 0; index < 256; ++index) {
        full.endpoints.push_back(endpoint("sink" + std::to_string(index), false, true, "n"));
    }
    EXPECT_NO_THROW(buildAudioDevicesDocument(full));
    full.endpoints.push_back(endpoint("bad \xff id", false, true, "n"));  // never reached: the count fails first
    EXPECT_EQ(failureOf([&] { buildAudioDevicesDocument(full); }), "Program audio endpoint count exceeds its bound.");

    // Each record breaks one rule: an empty id, a missing name, or a name with invalid bytes. The
    // last one fails with the same message encodeEndpointText gives.
    const struct {
        AudioEndpointRecord record;
        const char* message;
    } cases[] = {
        {endpoint("", false, true, "n"), "Program audio endpoint identity is unavailable."},
        {endpoint("sink", false, true, std::nullopt), "Program audio endpoint friendly name is unavailable."},
        {endpoint("sink", false, true, "bad \xed\xbf\xbf"), utf16Message},
    };
    for (const auto& c : cases) {
        AudioEndpointInventory inventory;
        inventory.endpoints = {c.record};
        EXPECT_EQ(failureOf([&] { buildAudioDevicesDocument(inventory); }), c.message);
    }
}

// The inventory of a scripted server, through to the document the command prints.
TEST(AudioEndpointInventory, ListsWhatTheServerReportsWithItsDefaults) {
    const struct {
        const char* label;
        // The initialiser order is render default, capture default, then endpoints as (name,
        // capture, active, description); the third case shows the first string fills
        // defaultRenderEndpointId.
        SoundServerEndpoints server;
        const char* result;  // the document, or the failure
    } cases[] = {
        {"no endpoints, no defaults",
         {},
         "{\"protocolVersion\":\"vx-audio-devices-v1\",\"defaultRenderEndpointId\":\"\",\"devices\":[]}\n"},
        {"sinks and a source, each flow with its default",
         {"out_b",
          "mic",
          {{"out_a", false, false, "Speakers \"A\""},
           {"out_b", false, true, "Tab\there\x01"},
           {"mic", true, true, "Mic"}}},
         "{\"protocolVersion\":\"vx-audio-devices-v1\",\"defaultRenderEndpointId\":\"out_b\",\"devices\":["
         "{\"id\":\"out_a\",\"flow\":\"render\",\"active\":false,\"isDefault\":false,"
         "\"friendlyName\":\"Speakers \\\"A\\\"\"},"
         "{\"id\":\"out_b\",\"flow\":\"render\",\"active\":true,\"isDefault\":true,"
         "\"friendlyName\":\"Tab\\u0009here\\u0001\"},"
         "{\"id\":\"mic\",\"flow\":\"capture\",\"active\":true,\"isDefault\":true,\"friendlyName\":\"Mic\"}]}\n"},
        {"a default of the other flow's name",
         {"mic", "", {{"mic", true, true, "Mic"}}},
         "{\"protocolVersion\":\"vx-audio-devices-v1\",\"defaultRenderEndpointId\":\"mic\",\"devices\":["
         "{\"id\":\"mic\",\"flow\":\"capture\",\"active\":true,\"isDefault\":false,\"friendlyName\":\"Mic\"}]}\n"},
        {"an endpoint without a description",
         {"", "", {{"out", false, true, std::nullopt}}},
         "Program audio endpoint friendly name is unavailable."},
        {"an endpoint without a name",
         {"", "", {{"", false, true, "Nameless"}}},
         "Program audio endpoint identity is unavailable."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SimSoundServer server;
        server.endpoints = c.server;
        std::string result;
        const std::string failure =
            failureOf([&] { result = buildAudioDevicesDocument(readAudioEndpointInventory(server)); });
        // failureOf yields "no failure" when nothing throws. The built document is compared in
        // that case, and the failure text otherwise.
        EXPECT_EQ(failure == "no failure" ? result : failure, c.result);
    }
}

// The read itself fails when the server cannot be reached, before any document is built.
TEST(AudioEndpointInventory, AnUnreachableServerFailsWithTheEnumerationMessage) {
    SimSoundServer server;
    server.reachable = false;
    EXPECT_EQ(failureOf([&] { readAudioEndpointInventory(server); }),
              "Cannot enumerate program audio endpoint metadata.");
}

// The real command against the suite's private sound server: its two null sinks are render endpoints,
// its null source a capture endpoint, and the sinks' monitors are not endpoints at all.
TEST(AudioDevicesCommand, ListsThePrivateServersSinks) {
    // Without a private server, the listing would reflect the host's own devices, so the test is
    // skipped rather than failed.
    if (std::getenv("PULSE_SERVER") == nullptr) {
        GTEST_SKIP() << "no private PulseAudio server (./run.sh test starts one)";
    }
    const auto result = test::runProcess({test::workerBinary(), "audio-devices"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    // Only the prefix of the default render id is fixed, since either sink may be the server's
    // default.
    const std::string prefix = "{\"protocolVersion\":\"vx-audio-devices-v1\",\"defaultRenderEndpointId\":\"xs_sink_";
    EXPECT_EQ(result.out.rfind(prefix, 0), 0u) << result.out;
    for (const char* sink : {"a", "b"}) {
        const std::string name = std::string("xs_sink_") + sink;
        // Maps "a" to "XsSinkA" and "b" to "XsSinkB" by upper-casing the letter.
        const std::string description = std::string("XsSink") + static_cast<char>(sink[0] - 'a' + 'A');
        // isDefault's value is left open for the same reason as the prefix.
        EXPECT_NE(result.out.find("{\"id\":\"" + name + "\",\"flow\":\"render\",\"active\":true,\"isDefault\":"),
                  std::string::npos)
            << result.out;
        EXPECT_NE(result.out.find("\"friendlyName\":\"" + description + "\"}"), std::string::npos) << result.out;
    }
    EXPECT_NE(result.out.find("{\"id\":\"xs_source_a\",\"flow\":\"capture\",\"active\":true,\"isDefault\":"),
              std::string::npos)
        << result.out;
    // Monitor sources must not appear as endpoints.
    EXPECT_EQ(result.out.find(".monitor"), std::string::npos) << result.out;
    // The document is a single line: its only newline is the last character.
    EXPECT_EQ(result.out.find('\n'), result.out.size() - 1);
}

TEST(AudioDevicesCommand, AnUnreachableServerIsAnErrorWithNothingPrinted) {
    test::ProcessOptions options;
    // A socket path that does not exist makes the connection fail.
    options.extraEnvironment = {"PULSE_SERVER=unix:/nonexistent/xs-no-server"};
    const auto result = test::runProcess({test::workerBinary(), "audio-devices"}, options);
    // A failure exits with 1 and prints nothing on stdout; stderr gets one line with the message
    // and the native warning and error counts.
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "orvane-xs-worker error: Cannot enumerate program audio endpoint metadata.; native warnings=0; native "
              "errors=0\n");
}

}  // namespace
}  // namespace vexlor::xs
