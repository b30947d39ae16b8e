#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "avlink/av_receiver_services.h"
#include "platform/sim/manual_clock.h"

namespace vexlor::xs::test {

// A byte stream the script feeds: each step moves the clock, then returns its bytes (or the end of
// input). With no step left a read blocks, as a quiet connection does, until the control stops it.
class ScriptedReader final : public ByteStreamReader {
public:
    struct Step {
        std::int64_t advanceNs = 0;
        std::vector<std::uint8_t> bytes;  // empty: the end of input
    };

    ScriptedReader(ManualClock& clock, std::shared_ptr<AvioControl> control, std::deque<Step> steps,
                   std::optional<std::int64_t> blockedUntilNs)
        : clock_(clock), control_(std::move(control)), steps_(std::move(steps)), blockedUntilNs_(blockedUntilNs) {}

    std::uint64_t read(std::span<std::byte> destination) override {
        control_->beginOperation(1'000);
        if (steps_.empty()) {
            // Blocked: time passes to the scripted instant (the authority's end, say), then the control's
            // own deadline or a cancellation from another thread ends the read.
            if (blockedUntilNs_ && clock_.steadyNs() < *blockedUntilNs_) {
                clock_.setNs(*blockedUntilNs_);
            }
            while (!control_->poll()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            control_->throwIfStopped();
        }
        Step step = std::move(steps_.front());
        steps_.pop_front();
        clock_.advanceNs(step.advanceNs);
        const std::size_t count = std::min(destination.size(), step.bytes.size());
        std::memcpy(destination.data(), step.bytes.data(), count);
        if (count < step.bytes.size()) {
            step.bytes.erase(step.bytes.begin(), step.bytes.begin() + static_cast<std::ptrdiff_t>(count));
            step.advanceNs = 0;
            steps_.push_front(std::move(step));
        }
        control_->endOperation();
        return count;
    }

private:
    ManualClock& clock_;
    std::shared_ptr<AvioControl> control_;
    std::deque<Step> steps_;
    std::optional<std::int64_t> blockedUntilNs_;
};

// What a scripted output does and what was done to it, shared by every handle on it.
struct OutputScript {
    mutable std::mutex mutex;
    std::exception_ptr refusal;  // admit throws it
    std::exception_ptr failure;
    bool running = true;
    bool stopRequested = false;
    bool joined = false;
    ProgramAudioOutputState current;
    std::function<ProgramAudioOutputState()> stateNow;  // in place of `current` when set
    std::function<void()> onFirstRunning;
    std::exception_ptr failureAtStop;  // recorded when the receiver asks the output to stop
    std::vector<std::uint64_t> admitted;
};

// An output that keeps what it is given and plays its script; copies are handles on one script.
class ScriptedOutput final : public AvProgramOutput {
public:
    explicit ScriptedOutput(std::shared_ptr<OutputScript> script) : script_(std::move(script)) {}

    void admit(const AvPacket& packet) override {
        std::lock_guard lock(script_->mutex);
        if (script_->refusal) {
            std::rethrow_exception(script_->refusal);
        }
        script_->admitted.push_back(packet.samplePosition);
    }
    void requestStop() override {
        std::lock_guard lock(script_->mutex);
        script_->stopRequested = true;
        if (script_->failureAtStop && !script_->failure) {
            script_->failure = script_->failureAtStop;
        }
    }
    void join() override {
        std::lock_guard lock(script_->mutex);
        script_->joined = true;
    }
    bool isRunning() const override {
        std::function<void()> first;
        bool result = false;
        {
            std::lock_guard lock(script_->mutex);
            result = script_->running && !script_->failure;
            if (result) {
                first = std::exchange(script_->onFirstRunning, nullptr);
            }
        }
        if (first) {
            first();
        }
        return result;
    }
    void throwIfFailed() const override {
        std::lock_guard lock(script_->mutex);
        if (script_->failure) {
            std::rethrow_exception(script_->failure);
        }
    }
    ProgramAudioOutput::Failures failures() const override {
        std::lock_guard lock(script_->mutex);
        return {script_->failure, nullptr};
    }
    ProgramAudioOutputState state() const override {
        std::lock_guard lock(script_->mutex);
        if (script_->failure) {
            std::rethrow_exception(script_->failure);
        }
        return script_->stateNow ? script_->stateNow() : script_->current;
    }

private:
    std::shared_ptr<OutputScript> script_;
};

}  // namespace vexlor::xs::test
