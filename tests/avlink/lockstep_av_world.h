#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <vector>

#include "avlink/av_receiver_services.h"
#include "platform/wake_event.h"

namespace vexlor::xs::test {

// A clock for a receiver and its input thread: only the receiver's sleeps move it, and a sleep first
// lets the input thread finish everything due by then. So every packet that has arrived by a pass is
// queued before the pass looks, and a run plays out the same way every time.
class LockstepClock final : public Clock {
public:
    static constexpr std::int64_t kStartNs = 50'000'000'000;
    static constexpr std::int64_t kStartUtcMs = 1'767'225'600'000;
    static constexpr std::int64_t kNotWaiting = std::numeric_limits<std::int64_t>::min();

    std::int64_t steadyNs() const override {
        std::lock_guard lock(mutex_);
        return nowNs_;
    }
    void sleepUntilSteadyNs(std::int64_t deadlineNs) const override {
        std::unique_lock lock(mutex_);
        // The input thread is done once it waits for something later than now (or has gone).
        changed_.wait_for(lock, std::chrono::seconds(5), [&] {
            return !readerActive_ || (readerWaitingUntil_ != kNotWaiting && readerWaitingUntil_ > nowNs_);
        });
        nowNs_ = std::max(nowNs_, deadlineNs);
        changed_.notify_all();
    }
    std::optional<std::uint64_t> sourceCount() const override { return static_cast<std::uint64_t>(steadyNs()); }
    std::int64_t utcMs() const override { return kStartUtcMs + (steadyNs() - kStartNs) / 1'000'000; }
    int waitForAnyUntilSteadyNs(std::span<const WakeEvent* const> events, std::int64_t deadlineNs) const override {
        for (std::size_t index = 0; index < events.size(); ++index) {
            if (events[index]->isSignalled()) {
                return static_cast<int>(index);
            }
        }
        sleepUntilSteadyNs(deadlineNs);
        return kWaitTimedOut;
    }

    // The input is about to start: sleeps wait for its reader from now on.
    void expectReader() {
        std::lock_guard lock(mutex_);
        readerActive_ = true;
        readerWaitingUntil_ = kNotWaiting;
    }
    // The reader waits until `atNs` or until `stopped` says so; false when stopped.
    bool readerWaitUntil(std::int64_t atNs, const std::function<bool()>& stopped) {
        std::unique_lock lock(mutex_);
        while (nowNs_ < atNs) {
            lock.unlock();  // the stop test reads this clock
            const bool stop = stopped();
            lock.lock();
            if (stop) {
                readerWaitingUntil_ = kNotWaiting;
                return false;
            }
            readerWaitingUntil_ = atNs;
            changed_.notify_all();
            changed_.wait_for(lock, std::chrono::milliseconds(1));
        }
        readerWaitingUntil_ = kNotWaiting;
        return true;
    }
    void readerGone() {
        std::lock_guard lock(mutex_);
        readerActive_ = false;
        changed_.notify_all();
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable std::int64_t nowNs_ = kStartNs;
    bool readerActive_ = false;
    std::int64_t readerWaitingUntil_ = kNotWaiting;
};

// Bytes that arrive at scripted instants; with nothing left to arrive a read waits, as on a quiet
// connection, until its control ends it.
class LockstepReader final : public ByteStreamReader {
public:
    struct Arrival {
        std::int64_t atNs = 0;
        std::vector<std::uint8_t> bytes;  // empty: the end of input
    };

    LockstepReader(LockstepClock& clock, std::shared_ptr<AvioControl> control, std::deque<Arrival> arrivals)
        : clock_(clock), control_(std::move(control)), arrivals_(std::move(arrivals)) {}
    ~LockstepReader() override { clock_.readerGone(); }

    std::uint64_t read(std::span<std::byte> destination) override {
        control_->beginOperation(1'000);
        const std::int64_t atNs = arrivals_.empty() ? std::numeric_limits<std::int64_t>::max() : arrivals_.front().atNs;
        if (!clock_.readerWaitUntil(atNs, [&] { return control_->poll(); })) {
            control_->throwIfStopped();
        }
        Arrival& arrival = arrivals_.front();
        const std::size_t count = std::min(destination.size(), arrival.bytes.size());
        std::memcpy(destination.data(), arrival.bytes.data(), count);
        arrival.bytes.erase(arrival.bytes.begin(), arrival.bytes.begin() + static_cast<std::ptrdiff_t>(count));
        if (arrival.bytes.empty()) {
            arrivals_.pop_front();
        }
        control_->endOperation();
        return count;
    }

private:
    LockstepClock& clock_;
    std::shared_ptr<AvioControl> control_;
    std::deque<Arrival> arrivals_;
};

}  // namespace vexlor::xs::test
