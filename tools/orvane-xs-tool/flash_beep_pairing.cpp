/*
 * Buffers flash and beep times in two deques and, on each settle or finish, repeatedly takes the
 * earliest pending event of either kind and decides it. It is paired with the nearest event of the
 * other kind when the two are each other's nearest and closer than half the period; otherwise it
 * is reported alone. settle stops at events too close to knownUntilNs to be final, while finish
 * empties both deques.
 */
#include "flash_beep_pairing.h"

#include <cstdlib>
#include <limits>

namespace vexlor::xs::tool {
namespace {

// The index of the event in `events` nearest to timeNs (the earlier one on a tie), or -1 when empty.
std::ptrdiff_t nearestIndex(const std::deque<std::int64_t>& events, std::int64_t timeNs) {
    // Stays -1 only when events is empty.
    std::ptrdiff_t best = -1;
    std::int64_t bestDistanceNs = std::numeric_limits<std::int64_t>::max();
    for (std::size_t index = 0; index < events.size(); ++index) {
        const std::int64_t distanceNs = std::llabs(events[index] - timeNs);
        if (distanceNs < bestDistanceNs) {
            bestDistanceNs = distanceNs;
            best = static_cast<std::ptrdiff_t>(index);
        }
        // The first event past timeNs has already been compared, so both neighbours of timeNs are
        // seen; the strict < above keeps the earlier one on a tie.
        if (events[index] > timeNs) {
            break;  // sorted: everything further on is further away
        }
    }
    return best;
}

}  // namespace

FlashBeepPairing::FlashBeepPairing(std::int64_t periodNs) : periodNs_(periodNs) {}

void FlashBeepPairing::addFlash(std::int64_t timeNs) { flashesNs_.push_back(timeNs); }

void FlashBeepPairing::addBeep(std::int64_t timeNs) { beepsNs_.push_back(timeNs); }

std::vector<PairingOutcome> FlashBeepPairing::settle(std::int64_t knownUntilNs) { return decide(false, knownUntilNs); }

std::vector<PairingOutcome> FlashBeepPairing::finish() { return decide(true, 0); }

std::vector<PairingOutcome> FlashBeepPairing::decide(bool all, std::int64_t knownUntilNs) {
    std::vector<PairingOutcome> outcomes;
    const std::int64_t halfPeriodNs = periodNs_ / 2;
    for (;;) {
        // On equal times the flash is taken first.
        const bool flashFirst = !flashesNs_.empty() && (beepsNs_.empty() || flashesNs_.front() <= beepsNs_.front());
        if (flashesNs_.empty() && beepsNs_.empty()) {
            break;
        }
        const std::int64_t earliestNs = flashFirst ? flashesNs_.front() : beepsNs_.front();
        // Its nearest partner lies within half a period, and that partner's own rivals within another half.
        if (!all && earliestNs > knownUntilNs - periodNs_) {
            break;
        }
        std::deque<std::int64_t>& own = flashFirst ? flashesNs_ : beepsNs_;
        std::deque<std::int64_t>& other = flashFirst ? beepsNs_ : flashesNs_;
        const std::ptrdiff_t partner = nearestIndex(other, earliestNs);
        const bool mutual = partner >= 0 &&
                            std::llabs(other[static_cast<std::size_t>(partner)] - earliestNs) < halfPeriodNs &&
                            nearestIndex(own, other[static_cast<std::size_t>(partner)]) == 0;
        if (mutual) {
            const std::int64_t partnerNs = other[static_cast<std::size_t>(partner)];
            outcomes.push_back(
                {PairingOutcome::Kind::Pair, flashFirst ? earliestNs : partnerNs, flashFirst ? partnerNs : earliestNs});
            // With each kind added in time order, earliestNs is no later than any pending event,
            // so the partner found is the other deque's front.
            other.erase(other.begin() + partner);
        } else if (flashFirst) {
            outcomes.push_back({PairingOutcome::Kind::FlashWithoutBeep, earliestNs, 0});
        } else {
            outcomes.push_back({PairingOutcome::Kind::BeepWithoutFlash, 0, earliestNs});
        }
        // Every branch removes the decided event, so each pass shrinks the deques and the loop
        // ends.
        own.pop_front();
    }
    return outcomes;
}

}  // namespace vexlor::xs::tool
