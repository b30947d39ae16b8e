#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/sim/manual_clock.h"
#include "platform/sound_server.h"

namespace vexlor::xs {

// A playback device that follows a test's script on a ManualClock, for the faults a real sound server
// cannot be made to show on demand. Once started it plays what was written at 48 kHz, and its clock counts
// the frames played at its frequency; every reading moves the clock on by readingCostNs, as a real call
// takes time. The test keeps the sink and reads what happened to it; the stream it opens shares it.
// Set the script before the stream opens; the hooks run on the writer's thread.
class ScriptedPlaybackSink : public std::enable_shared_from_this<ScriptedPlaybackSink> {
public:
    explicit ScriptedPlaybackSink(ManualClock& clock) : clock_(clock) {}

    std::uint32_t bufferFrames = 480;
    std::uint64_t frequency = 48'000;
    bool clockFrozen = false;  // the position never leaves 0
    // The device stops playing this long after its start, for pauseForNs, then plays on, as a software
    // sink whose server was not scheduled does.
    std::int64_t pauseAfterNs = -1;
    std::int64_t pauseForNs = 0;
    bool emptyBuffers = false;  // getBuffer gives no memory
    // A non-zero code refuses that call with it.
    int bindCode = 0;
    int startCode = 0;
    int releaseCode = 0;
    int discardCode = 0;
    int stopCode = 0;
    int resetCode = 0;
    std::int64_t readingCostNs = 100'000;
    // Changes reading `index` (0 for the first) before the writer sees it.
    std::function<void(std::uint64_t index, std::uint32_t& paddingFrames, SoundPlaybackClock& clock)> alterReading;
    // Run after reading `index` was taken, before its cost moves the clock.
    std::function<void(std::uint64_t index)> onReading;
    // Run while a buffer is held, before the writer fills it.
    std::function<void(std::uint32_t frameCount)> onBufferHeld;
    // Run after frames were queued for playing.
    std::function<void(std::uint32_t frameCount)> onRelease;

    struct Record {
        std::vector<float> played;  // every released frame, interleaved
        bool started = false;
        std::uint64_t framesBeforeStart = 0;
        std::uint64_t discards = 0;
        std::uint64_t stops = 0;
        std::uint64_t resets = 0;
        std::uint64_t readings = 0;
    };
    Record record() const {
        std::lock_guard guard(mutex_);
        return record_;
    }

    std::unique_ptr<SoundPlaybackStream> open() { return std::make_unique<Stream>(shared_from_this()); }

private:
    class Stream final : public SoundPlaybackStream {
    public:
        explicit Stream(std::shared_ptr<ScriptedPlaybackSink> sink) : sink_(std::move(sink)) {}
        void bindRenderEvent(const WakeEvent&) override { refuseWith(sink_->bindCode); }
        std::uint32_t bufferFrames() override { return sink_->bufferFrames; }
        std::uint64_t clockFrequency() override { return sink_->frequency; }
        std::uint32_t paddingFrames() override { return sink_->read(); }
        SoundPlaybackClock clockPosition() override {
            std::lock_guard guard(sink_->mutex_);
            return sink_->reading_;
        }
        float* getBuffer(std::uint32_t frameCount) override {
            if (sink_->emptyBuffers) {
                return nullptr;
            }
            sink_->staging_.assign(std::size_t{frameCount} * 2, 0.0f);
            if (sink_->onBufferHeld) {
                sink_->onBufferHeld(frameCount);
            }
            return sink_->staging_.data();
        }
        void releaseBuffer(std::uint32_t frameCount) override {
            {
                std::lock_guard guard(sink_->mutex_);
                if (frameCount == 0) {
                    ++sink_->record_.discards;
                } else if (sink_->releaseCode == 0) {
                    sink_->record_.played.insert(sink_->record_.played.end(), sink_->staging_.begin(),
                                                 sink_->staging_.begin() + std::ptrdiff_t{frameCount} * 2);
                    sink_->writtenFrames_ += frameCount;
                }
            }
            refuseWith(frameCount == 0 ? sink_->discardCode : sink_->releaseCode);
            if (frameCount != 0 && sink_->onRelease) {
                sink_->onRelease(frameCount);
            }
        }
        void start() override {
            refuseWith(sink_->startCode);
            std::lock_guard guard(sink_->mutex_);
            sink_->record_.started = true;
            sink_->record_.framesBeforeStart = sink_->writtenFrames_;
            sink_->startNs_ = sink_->clock_.steadyNs();
        }
        void stop() override {
            {
                std::lock_guard guard(sink_->mutex_);
                ++sink_->record_.stops;
            }
            refuseWith(sink_->stopCode);
        }
        void reset() override {
            {
                std::lock_guard guard(sink_->mutex_);
                ++sink_->record_.resets;
            }
            refuseWith(sink_->resetCode);
        }

    private:
        static void refuseWith(int code) {
            if (code != 0) {
                throw SoundCallError(code);
            }
        }
        std::shared_ptr<ScriptedPlaybackSink> sink_;
    };

    std::uint32_t read() {
        std::uint64_t index = 0;
        std::uint32_t padding = 0;
        SoundPlaybackClock reading;
        {
            std::lock_guard guard(mutex_);
            const std::int64_t nowNs = clock_.steadyNs();
            std::uint64_t playedFrames = 0;
            if (record_.started && !clockFrozen) {
                std::int64_t playingNs = nowNs - startNs_;
                if (pauseAfterNs >= 0 && playingNs > pauseAfterNs) {
                    playingNs -= std::min(playingNs - pauseAfterNs, pauseForNs);
                }
                // Rounded up: a reading is never behind the device at its date.
                playedFrames = std::min<std::uint64_t>(
                    writtenFrames_, (static_cast<std::uint64_t>(playingNs) * 48'000 + 999'999'999) / 1'000'000'000);
            }
            padding = static_cast<std::uint32_t>(writtenFrames_ - playedFrames);
            reading.positionFrames = playedFrames * frequency / 48'000;
            reading.observedSourceCount = clock_.sourceCount().value_or(0);
            reading.exact = true;
            index = record_.readings++;
        }
        if (alterReading) {
            alterReading(index, padding, reading);
        }
        {
            std::lock_guard guard(mutex_);
            reading_ = reading;
        }
        if (onReading) {
            onReading(index);
        }
        clock_.advanceNs(readingCostNs);
        return padding;
    }

    ManualClock& clock_;
    mutable std::mutex mutex_;
    Record record_;
    std::uint64_t writtenFrames_ = 0;
    std::int64_t startNs_ = 0;
    SoundPlaybackClock reading_;
    std::vector<float> staging_;  // the writer's thread only
};

}  // namespace vexlor::xs
