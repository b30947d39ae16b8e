#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "avlink/av_publisher_services.h"
#include "platform/clock.h"
#include "platform/sim/scripted_control_pipe_end.h"
#include "platform/wake_event.h"
#include "shell/parent_control_pipe.h"
#include "wire/av_packet.h"

namespace vexlor::xs::test {

// A clock whose time moves only while its reader waits: a wait runs the scripted events that fall due
// before its deadline, in time order, and ends early once one of them signals what it waits for. So a
// whole publishing run plays out on one thread, with every reading exact to the nanosecond.
class ScriptedClock final : public Clock {
public:
    static constexpr std::int64_t kStartNs = 50'000'000'000;
    static constexpr std::int64_t kStartUtcMs = 1'767'225'600'000;

    void at(std::int64_t atNs, std::function<void()> action) { script_.emplace(atNs, std::move(action)); }
    void advanceNs(std::int64_t durationNs) { nowNs_ += durationNs; }
    std::int64_t nowNs() const { return nowNs_; }

    std::int64_t steadyNs() const override { return nowNs_; }
    void sleepUntilSteadyNs(std::int64_t deadlineNs) const override {
        while (runNextDueBy(deadlineNs)) {
        }
        nowNs_ = std::max(nowNs_, deadlineNs);
    }
    std::optional<std::uint64_t> sourceCount() const override { return static_cast<std::uint64_t>(nowNs_); }
    std::int64_t utcMs() const override { return kStartUtcMs + (nowNs_ - kStartNs) / 1'000'000; }
    int waitForAnyUntilSteadyNs(std::span<const WakeEvent* const> events, std::int64_t deadlineNs) const override {
        for (;;) {
            for (std::size_t index = 0; index < events.size(); ++index) {
                if (events[index]->isSignalled()) {
                    return static_cast<int>(index);
                }
            }
            if (!runNextDueBy(deadlineNs)) {
                nowNs_ = std::max(nowNs_, deadlineNs);
                return kWaitTimedOut;
            }
        }
    }

private:
    bool runNextDueBy(std::int64_t deadlineNs) const {
        if (script_.empty() || script_.begin()->first > deadlineNs) {
            return false;
        }
        auto next = script_.extract(script_.begin());
        nowNs_ = std::max(nowNs_, next.key());
        next.mapped()();
        return true;
    }

    mutable std::int64_t nowNs_ = kStartNs;
    mutable std::multimap<std::int64_t, std::function<void()>> script_;
};

// A capture the script drives: it runs when told, hands records to the publisher's consumer as a
// capture thread would, and fails when told (or when the consumer refuses a record), as the real ones
// do: the failure shows in checkHealth and again in stop.
template <class Record>
class ScriptedCapture {
public:
    class Control final : public AvCaptureControl {
    public:
        explicit Control(ScriptedCapture& capture) : capture_(capture) {}
        bool isRunning() const override { return capture_.running && !capture_.failure; }
        void checkHealth() const override {
            if (capture_.failure) {
                std::rethrow_exception(capture_.failure);
            }
        }
        void requestStop() override { capture_.stopRequested = true; }
        void stop() override {
            capture_.stopped = true;
            checkHealth();
        }

    private:
        ScriptedCapture& capture_;
    };

    std::unique_ptr<AvCaptureControl> start(std::function<void(Record)> consumer) {
        ++starts;
        consumer_ = std::move(consumer);
        return std::make_unique<Control>(*this);
    }
    void deliver(Record record) {
        if (!consumer_ || failure || stopped) {
            return;
        }
        try {
            consumer_(std::move(record));
        } catch (...) {
            failure = std::current_exception();
        }
    }
    void failWith(const std::string& message) { failure = std::make_exception_ptr(std::runtime_error(message)); }

    bool running = false;
    int starts = 0;
    bool stopRequested = false;
    bool stopped = false;
    std::exception_ptr failure;

private:
    std::function<void(Record)> consumer_;
};

// Keeps every byte written, and lets a test act in the middle of a write (move time, fail).
class RecordingWriter final : public ByteStreamWriter {
public:
    explicit RecordingWriter(std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
    void write(std::span<const std::byte> source) override {
        if (duringWrite) {
            duringWrite();
        }
        const auto* begin = reinterpret_cast<const std::uint8_t*>(source.data());
        bytes_.insert(bytes_.end(), begin, begin + source.size());
    }
    void flush() override {}

    std::function<void()> duringWrite;

private:
    std::vector<std::uint8_t>& bytes_;
};

// The packets of a written byte stream, in order.
inline std::vector<AvPacket> packetsOf(std::span<const std::uint8_t> bytes) {
    std::vector<AvPacket> packets;
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        const AvPacketHeader header = decodeAvPacketHeader(bytes.subspan(offset, avPacketHeaderBytes));
        const std::size_t length = avPacketHeaderBytes + header.payloadLength;
        packets.push_back(decodeAvPacket(bytes.subspan(offset, length)));
        offset += length;
    }
    return packets;
}

}  // namespace vexlor::xs::test
