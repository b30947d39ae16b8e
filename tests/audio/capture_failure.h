#pragma once

#include <chrono>
#include <exception>
#include <string>

#include "audio/program_audio_capture.h"
#include "support/wait.h"

namespace vexlor::xs::test {

// Waits up to five seconds for a capture to fail and gives its sentence ("" when it did not).
inline std::string captureFailureOf(const ProgramAudioCapture& capture) {
    std::string message;
    waitUntil(
        [&] {
            try {
                capture.throwIfFailed();
                return false;
            } catch (const std::exception& error) {
                message = error.what();
                return true;
            }
        },
        std::chrono::seconds(5));
    return message;
}

}  // namespace vexlor::xs::test
