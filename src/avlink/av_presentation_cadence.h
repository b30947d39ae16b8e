#pragma once

#include <cstdint>

namespace vexlor::xs {

// The durations of a fixed frame rate in whole nanoseconds: the interval's quotient, plus 1 ns whenever
// the carried remainders complete another nanosecond, so that any fpsNumerator consecutive durations
// add up to exactly fpsDenominator seconds.
class AvPresentationCadence {
public:
    AvPresentationCadence(std::uint32_t fpsNumerator, std::uint32_t fpsDenominator)
        : numerator_(fpsNumerator),
          quotientNs_(std::uint64_t{fpsDenominator} * 1'000'000'000 / fpsNumerator),
          remainder_(std::uint64_t{fpsDenominator} * 1'000'000'000 % fpsNumerator) {}

    std::uint64_t intervalQuotientNs() const { return quotientNs_; }

    std::uint64_t nextDurationNs() {
        carried_ += remainder_;
        if (carried_ >= numerator_) {
            carried_ -= numerator_;
            return quotientNs_ + 1;
        }
        return quotientNs_;
    }

private:
    std::uint64_t numerator_;
    std::uint64_t quotientNs_;
    std::uint64_t remainder_;
    std::uint64_t carried_ = 0;  // always below numerator_
};

}  // namespace vexlor::xs
