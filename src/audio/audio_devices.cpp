#include "audio/audio_devices.h"

#include <stdexcept>

namespace vexlor::xs {

int runAudioDevices() {
    throw std::runtime_error("The audio-devices command is not available in this build.");
}

}  // namespace vexlor::xs
