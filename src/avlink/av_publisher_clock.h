#pragma once

#include <cstdint>

#include "platform/clock.h"

// The publisher's readings of the source clock: every captured item and every time in an AV packet counts
// nanoseconds from the common clock origin of the run.
namespace vexlor::xs {

// Media is never sent once it is this old.
inline constexpr std::uint64_t kAvResidenceNs = 100'000'000;

// The source clock in 100-ns units, with the publisher's failure sentences.
std::uint64_t avPublisherSourceClock100ns(const Clock& clock);

// Nanoseconds from the origin to now on the source clock; "AV publisher source clock regressed." when the
// clock lies before the origin or the difference does not fit.
std::uint64_t avPublisherSourceTimeNs(const Clock& clock, std::uint64_t origin100ns);

// A time is resident at `nowNs` when it is not in the future and younger than 100 ms; otherwise
// "AV publisher source exceeded its 100 ms residence bound.".
void requireAvResident(std::uint64_t timeNs, std::uint64_t nowNs);

}  // namespace vexlor::xs
