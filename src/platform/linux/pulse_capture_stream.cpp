#include "platform/linux/pulse_capture_stream.h"

#include <pulse/pulseaudio.h>

namespace vexlor::xs {

std::unique_ptr<SoundCaptureStream> openPulseCaptureStream(const std::string&, bool, const Clock&) {
    throw SoundCallError(PA_ERR_NOTIMPLEMENTED);
}

std::unique_ptr<SoundKeeperStream> openPulseKeeperStream(const std::string&) {
    throw SoundCallError(PA_ERR_NOTIMPLEMENTED);
}

}  // namespace vexlor::xs
