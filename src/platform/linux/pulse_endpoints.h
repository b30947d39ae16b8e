#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vexlor::xs {

// One audio endpoint as the sound server describes it: a sink (render) or a source that is not a
// sink's monitor (capture).
struct SoundServerEndpoint {
    std::string name;  // the server's sink or source name
    bool capture = false;
    bool active = false;                     // its active port, if it has one, is not unplugged
    std::optional<std::string> description;  // empty when the server gave none
};

struct SoundServerEndpoints {
    std::string defaultSinkName;                 // "" when the server has none
    std::string defaultSourceName;               // "" when the server has none
    std::vector<SoundServerEndpoint> endpoints;  // sinks, then sources, each in the server's order
};

// Asks the session's PulseAudio (or PipeWire pulse) server, found the platform's usual way, for its
// endpoints; never starts a server. Fails with failureMessage when the server cannot be reached or
// refuses a query, or does not answer within a few seconds.
SoundServerEndpoints readSoundServerEndpoints(const char* failureMessage);

}  // namespace vexlor::xs
