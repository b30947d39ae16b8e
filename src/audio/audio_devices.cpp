/*
 * Builds the "vx-audio-devices-v1" JSON document of the sound server's endpoints and writes it to
 * standard output. readAudioEndpointInventory copies the server's endpoints and default names into
 * an inventory. buildAudioDevicesDocument checks counts and required fields and assembles the JSON
 * by hand. encodeEndpointText turns every id and name into a bounded, escaped string literal.
 * Every check runs before the write, so a failed bound prints nothing; only the write itself can
 * fail part way.
 */
#include "audio/audio_devices.h"

#include <cstdio>
#include <stdexcept>

#include "platform/failure.h"
#include "text/json_string.h"
#include "text/utf8.h"

namespace vexlor::xs {
namespace {

constexpr std::size_t maxEndpoints = 256;
constexpr std::size_t maxTextUnits = 4096;

}  // namespace

std::string encodeEndpointText(std::string_view text) {
    if (text.size() > maxTextUnits * 3) {
        fail("Program audio endpoint metadata exceeds its bound.");  // more bytes than 4096 units can take
    }
    // An empty result is reported as invalid text; only text that converts is measured against the
    // 4096-unit bound.
    const std::optional<std::size_t> units = utf16LengthOfUtf8(text);
    if (units && *units > maxTextUnits) {
        fail("Program audio endpoint metadata exceeds its bound.");
    }
    if (!units) {
        fail("Program audio endpoint metadata is not valid UTF-16.");
    }
    std::string literal;
    // Enough for text with no escapes plus the two quotes; escapes grow the string past it.
    literal.reserve(text.size() + 2);
    literal.push_back('"');
    appendJsonStringBody(literal, text, JsonControlBytes::Unicode);
    literal.push_back('"');
    return literal;
}

std::string buildAudioDevicesDocument(const AudioEndpointInventory& inventory) {
    // Checked before any JSON is built, so more than 256 endpoints produce no document at all.
    if (inventory.endpoints.size() > maxEndpoints) {
        fail("Program audio endpoint count exceeds its bound.");
    }
    std::string document = "{\"protocolVersion\":\"vx-audio-devices-v1\",\"defaultRenderEndpointId\":";
    document += encodeEndpointText(inventory.defaultRenderId);
    document += ",\"devices\":[";
    bool first = true;
    for (const AudioEndpointRecord& endpoint : inventory.endpoints) {
        if (endpoint.id.empty()) {
            fail("Program audio endpoint identity is unavailable.");
        }
        if (!endpoint.friendlyName) {
            fail("Program audio endpoint friendly name is unavailable.");
        }
        // The comma goes before every device but the first, so the array never ends in a comma.
        if (!first) {
            document += ',';
        }
        first = false;
        // Endpoint ids are never empty, so a flow without a default matches nothing.
        const std::string& flowDefault = endpoint.capture ? inventory.defaultCaptureId : inventory.defaultRenderId;
        document += "{\"id\":";
        document += encodeEndpointText(endpoint.id);
        document += endpoint.capture ? ",\"flow\":\"capture\"" : ",\"flow\":\"render\"";
        document += endpoint.active ? ",\"active\":true" : ",\"active\":false";
        document += endpoint.id == flowDefault ? ",\"isDefault\":true" : ",\"isDefault\":false";
        document += ",\"friendlyName\":";
        document += encodeEndpointText(*endpoint.friendlyName);
        document += '}';
    }
    document += "]}\n";
    return document;
}

AudioEndpointInventory readAudioEndpointInventory(const SoundServer& soundServer) {
    const SoundServerEndpoints server = soundServer.readEndpoints("Cannot enumerate program audio endpoint metadata.");
    AudioEndpointInventory inventory;
    inventory.defaultRenderId = server.defaultSinkName;
    inventory.defaultCaptureId = server.defaultSourceName;
    for (const SoundServerEndpoint& endpoint : server.endpoints) {
        // Aggregate order maps name to id, then capture and active, and description to the
        // optional friendly name.
        inventory.endpoints.push_back({endpoint.name, endpoint.capture, endpoint.active, endpoint.description});
    }
    return inventory;
}

int runAudioDevices() {
    const std::string document = buildAudioDevicesDocument(readAudioEndpointInventory(sessionSoundServer()));
    // A short write and a failed flush both fail, so a closed or full standard output is never
    // reported as success.
    if (std::fwrite(document.data(), 1, document.size(), stdout) != document.size() || std::fflush(stdout) != 0) {
        fail("Program audio endpoint document could not be written.");
    }
    return 0;
}

}  // namespace vexlor::xs
