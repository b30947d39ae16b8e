/*
 * Turns a snapshot of the program audio output into the source-clock time of the audio being heard
 * now. It fails instead of estimating when the device clock has not advanced, is not exact, or was
 * read more than 100 ms ago.
 */
#include "avlink/accurate_audio_clock.h"

#include <limits>

#include "platform/failure.h"

namespace vexlor::xs {

namespace {

constexpr std::uint64_t kMaxPlayedQuotient = 18'446'744'073;
constexpr std::uint64_t kMaxObservationAge100ns = 1'000'000;

[[noreturn]] void overflow() { fail("AV receiver audio clock conversion overflow."); }

std::uint64_t checkedAdd(std::uint64_t a, std::uint64_t b) {
    if (b > std::numeric_limits<std::uint64_t>::max() - a) {
        overflow();
    }
    return a + b;
}

}  // namespace

std::uint64_t accurateAudioClock(const ProgramAudioOutputState& state, const Clock& clock) {
    const std::uint64_t now100ns = sourceClock100ns(clock, "AV receiver local clock observation failed.",
                                                    "AV receiver local clock conversion overflow.");
    if (!state.deviceStarted || !state.deviceClockAdvanced || !state.positionExact || state.deviceFrequency == 0 ||
        state.observationTime100ns == 0 || now100ns < state.observationTime100ns ||
        now100ns - state.observationTime100ns > kMaxObservationAge100ns) {
        fail("AV receiver accurate audio clock is unavailable or stale.");
    }
    const std::uint64_t quotient = state.devicePosition / state.deviceFrequency;
    const std::uint64_t remainder = state.devicePosition % state.deviceFrequency;
    // Splitting the position keeps each product with 1e9 within 64 bits. For example, 72,000 units
    // at 48,000 per second give 1 s plus 24,000 * 1e9 / 48,000 = 0.5 s, so playedNs is 1.5e9.
    if (quotient > kMaxPlayedQuotient || remainder > kMaxPlayedQuotient) {
        overflow();
    }
    const std::uint64_t playedNs =
        checkedAdd(quotient * 1'000'000'000, remainder * 1'000'000'000 / state.deviceFrequency);
    return checkedAdd(checkedAdd(state.firstCaptureTimeNs, playedNs), (now100ns - state.observationTime100ns) * 100);
}

}  // namespace vexlor::xs
