/*
 * Reads the publisher's source clock and measures the time since the session origin in
 * nanoseconds. It fails when the clock reads before the origin or too far past it.
 */
#include "avlink/av_publisher_clock.h"

#include "platform/failure.h"

namespace vexlor::xs {

namespace {

// The largest 100-ns difference whose nanosecond value still fits 64 bits.
constexpr std::uint64_t kMaxDifference100ns = 184'467'440'737'095'516ULL;

}  // namespace

std::uint64_t avPublisherSourceClock100ns(const Clock& clock) {
    return sourceClock100ns(clock, "AV publisher source clock observation failed.",
                            "AV publisher source clock conversion overflow.");
}

std::uint64_t avPublisherSourceTimeNs(const Clock& clock, std::uint64_t origin100ns) {
    const std::uint64_t now100ns = avPublisherSourceClock100ns(clock);
    // An origin of 50 and a reading of 80 give 3,000 ns.
    if (now100ns < origin100ns || now100ns - origin100ns > kMaxDifference100ns) {
        fail("AV publisher source clock regressed.");
    }
    return (now100ns - origin100ns) * 100;
}

void requireAvResident(std::uint64_t timeNs, std::uint64_t nowNs) {
    // Media from the future fails, as does media exactly kAvResidenceNs old, since the bound is
    // exclusive.
    if (timeNs > nowNs || nowNs - timeNs >= kAvResidenceNs) {
        fail("AV publisher source exceeded its 100 ms residence bound.");
    }
}

}  // namespace vexlor::xs
