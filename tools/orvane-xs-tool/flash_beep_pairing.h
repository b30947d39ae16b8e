#pragma once

#include <cstdint>
#include <deque>
#include <vector>

namespace vexlor::xs::tool {

// What became of one flash or beep: paired with its partner, or reported without one.
struct PairingOutcome {
    enum class Kind { Pair, FlashWithoutBeep, BeepWithoutFlash };
    Kind kind = Kind::Pair;
    std::int64_t flashNs = 0;  // meaningful unless kind is BeepWithoutFlash
    std::int64_t beepNs = 0;   // meaningful unless kind is FlashWithoutBeep
};

// Pairs flash edges with beep onsets of a flash-and-beep signal of a known period. A flash and a beep are
// paired only when each is the other's nearest event of the other kind and they lie less than half a
// period apart; anything else is reported on its own, so that an extra or a lost event never shifts the
// pairs around it. Pure arithmetic: no threads, no clock reads.
class FlashBeepPairing {
public:
    explicit FlashBeepPairing(std::int64_t periodNs);

    // Events of one kind arrive in increasing time order; the two kinds may arrive in any interleaving.
    void addFlash(std::int64_t timeNs);
    void addBeep(std::int64_t timeNs);

    // Decides, in time order, every event that lies more than one period before knownUntilNs: the time up
    // to which every flash and every beep has been added. Later events wait, since a partner or a closer
    // rival may still arrive.
    std::vector<PairingOutcome> settle(std::int64_t knownUntilNs);
    // Decides everything still pending: no more events will come.
    std::vector<PairingOutcome> finish();

private:
    std::vector<PairingOutcome> decide(bool all, std::int64_t knownUntilNs);

    std::int64_t periodNs_;
    std::deque<std::int64_t> flashesNs_;
    std::deque<std::int64_t> beepsNs_;
};

}  // namespace vexlor::xs::tool
