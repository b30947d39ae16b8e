#pragma once

#include "platform/sound_server.h"

namespace vexlor::xs {

// Asks the session's PulseAudio (or PipeWire pulse) server for its endpoints over a connection of its
// own; never starts a server. Fails with failureMessage when the server cannot be reached or refuses a
// query, or does not answer within a few seconds.
SoundServerEndpoints readPulseEndpoints(const char* failureMessage);

}  // namespace vexlor::xs
