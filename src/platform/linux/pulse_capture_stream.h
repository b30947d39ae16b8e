#pragma once

#include <memory>
#include <string>

#include "platform/sound_server.h"

namespace vexlor::xs {

// A record stream on a PulseAudio source, or with loopback on a sink's monitor, timed by a sample clock
// anchored to the stream's timing information. Throws SoundCallError.
std::unique_ptr<SoundCaptureStream> openPulseCaptureStream(const std::string& name, bool loopback,
                                                           const Clock& clock);

// A playback stream of silence on a sink that keeps it rendering. Throws SoundCallError.
std::unique_ptr<SoundKeeperStream> openPulseKeeperStream(const std::string& sinkName);

}  // namespace vexlor::xs
