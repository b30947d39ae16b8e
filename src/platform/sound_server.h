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

// The sound server of the session as the audio subsystem uses it. The program audio capture and
// output add their stream operations here, beside the endpoint listing.
class SoundServer {
public:
    virtual ~SoundServer() = default;

    // Every endpoint with the server's defaults. Fails with failureMessage when the server cannot be
    // reached, refuses a query or does not answer within a few seconds; never starts a server.
    virtual SoundServerEndpoints readEndpoints(const char* failureMessage) const = 0;
};

// The session's own server (PulseAudio, or PipeWire's pulse server), found the platform's usual way.
const SoundServer& sessionSoundServer();

}  // namespace vexlor::xs
