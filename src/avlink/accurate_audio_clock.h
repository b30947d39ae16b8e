#pragma once

#include <cstdint>

#include "audio/program_audio_output.h"
#include "platform/clock.h"

namespace vexlor::xs {

// The source-clock time (ns since the publisher's origin) of the audio leaving the device now: the first
// admitted packet's capture time, plus what the device has played since its start, plus the time since
// that position was observed (at most 100 ms ago). Fails when the state cannot say this exactly.
std::uint64_t accurateAudioClock(const ProgramAudioOutputState& state, const Clock& clock);

}  // namespace vexlor::xs
