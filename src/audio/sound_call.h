#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "platform/failure.h"
#include "platform/sound_server.h"

namespace vexlor::xs {

// A sentence with the sound server's error code as its suffix, the way a refused call is reported.
inline std::string withSoundCode(const char* message, int code) {
    return std::string(message) + " (HRESULT " + std::to_string(static_cast<std::uint32_t>(code)) + ").";
}

// Runs one sound-server call; a refusal fails with `message` and the server's code.
template <typename Call>
decltype(auto) soundCall(const char* message, Call&& call) {
    try {
        return std::forward<Call>(call)();
    } catch (const SoundCallError& error) {
        fail(withSoundCode(message, error.code()));
    }
}

// The one format program audio is carried in, 48 kHz stereo float32, or integer PCM whose conversion to
// it is exact; never resampled or remixed.
inline bool isProgramMixFormat(const SoundEndpointFormat& format) {
    return format.sampleRate == 48'000 && format.channels == 2 && format.frontLeftRight &&
           (format.float32 || (format.integerBits >= 8 && format.integerBits <= 24));
}

}  // namespace vexlor::xs
