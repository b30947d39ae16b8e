#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sound_server.h"

namespace vexlor::xs {

struct AudioEndpointRecord {
    std::string id;
    bool capture = false;  // render otherwise
    bool active = false;
    std::optional<std::string> friendlyName;  // empty when the system gave none
};

struct AudioEndpointInventory {
    std::string defaultRenderId;                 // "" when there is none
    std::string defaultCaptureId;                // only decides isDefault; never printed
    std::vector<AudioEndpointRecord> endpoints;  // in the system's order
};

// A JSON string literal of the text (quotes included) with only \", \\ and \u00XX escapes; the text
// must be strict UTF-8 of at most 4096 UTF-16 code units.
std::string encodeEndpointText(std::string_view text);

// The server's endpoints as the inventory lists them: sinks render, non-monitor sources capture.
AudioEndpointInventory readAudioEndpointInventory(const SoundServer& server);

// The whole "vx-audio-devices-v1" document, line feed included.
std::string buildAudioDevicesDocument(const AudioEndpointInventory& inventory);

// The audio-devices command: the document of this machine's endpoints on standard output.
int runAudioDevices();

}  // namespace vexlor::xs
