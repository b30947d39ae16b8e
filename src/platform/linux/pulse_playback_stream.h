#pragma once

#include <memory>
#include <string>

#include "platform/sound_server.h"

namespace vexlor::xs {

// A corked 48 kHz stereo float32 playback stream on a PulseAudio sink, with its own connection and event
// thread. Its device clock is the stream's read index less the sink's latency, from a timing update it
// asks for at every reading, dated by the moment it asked. A stream that ran dry reads no further: its
// device looks stopped. Throws SoundCallError.
std::unique_ptr<SoundPlaybackStream> openPulsePlaybackStream(const std::string& sinkName, const Clock& clock);

}  // namespace vexlor::xs
