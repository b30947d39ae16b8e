#pragma once

#include "platform/sound_server.h"

namespace vexlor::xs {

// Asks the session's PulseAudio (or PipeWire pulse) server for its endpoints over a connection of its
// own; never starts a server. Fails with failureMessage when the server cannot be reached or refuses a
// query, or does not answer within a few seconds.
SoundServerEndpoints readPulseEndpoints(const char* failureMessage);

// The named sink, or source that is not a monitor, with its sample format; empty when there is none.
// Throws SoundCallError with the server's error code when it cannot be asked.
std::optional<SoundEndpointState> describePulseEndpoint(const std::string& name);

}  // namespace vexlor::xs
