#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/sound_server.h"

namespace vexlor::xs {

// One packet a scripted endpoint hands on exactly as written, faults included.
struct ScriptedCapturePacket {
    std::uint32_t frameCount = 480;
    std::uint64_t devicePosition = 0;
    std::uint64_t time100ns = 0;
    bool silent = false;
    bool discontinuity = false;
    bool timestampError = false;
    bool noData = false;         // the data pointer is null
    std::vector<float> samples;  // 2 x frameCount; zeros when left empty
};

// What a test scripts before the capture starts and then watches from its own thread; shared with the
// stream the capture owns.
struct CaptureScript {
    std::uint32_t bufferFrames = 4'800;
    std::deque<ScriptedCapturePacket> packets;  // guarded by `mutex` once the capture runs
    std::optional<int> stopFailureCode;         // Stop is refused with this code
    std::function<void()> onRelease;            // runs on the capture thread after each release
    std::atomic<int> stopCalls{0};
    std::atomic<std::uint64_t> releasedFrames{0};
    mutable std::mutex mutex;

    std::size_t remaining() const {
        std::lock_guard lock(mutex);
        return packets.size();
    }
};

// A capture stream that plays its script, for faults a real server cannot be made to show on demand.
class ScriptedCaptureStream final : public SoundCaptureStream {
public:
    explicit ScriptedCaptureStream(std::shared_ptr<CaptureScript> script)
        : script_(std::move(script)), event_("Cannot allocate owned audio event.") {
        event_.signal();
    }
    std::uint32_t bufferFrames() const override { return script_->bufferFrames; }
    const WakeEvent& captureEvent() const override { return event_; }
    bool start(const WakeEvent&) override { return true; }
    void stop() override {
        ++script_->stopCalls;
        if (script_->stopFailureCode) throw SoundCallError(*script_->stopFailureCode);
    }
    std::uint32_t nextPacketFrames() override {
        std::lock_guard lock(script_->mutex);
        return script_->packets.empty() ? 0 : script_->packets.front().frameCount;
    }
    SoundCapturePacket readPacket() override {
        std::lock_guard lock(script_->mutex);
        ScriptedCapturePacket& next = script_->packets.front();
        if (!next.noData && next.samples.empty())
            next.samples.assign(static_cast<std::size_t>(next.frameCount) * 2, 0.0F);
        return {next.noData ? nullptr : next.samples.data(),
                next.frameCount,
                next.devicePosition,
                next.time100ns,
                next.silent,
                next.discontinuity,
                next.timestampError};
    }
    void releasePacket(std::uint32_t frameCount) override {
        {
            std::lock_guard lock(script_->mutex);
            script_->releasedFrames += frameCount;
            script_->packets.pop_front();
            if (!script_->packets.empty()) event_.signal();
        }
        if (script_->onRelease) script_->onRelease();
    }

private:
    std::shared_ptr<CaptureScript> script_;
    WakeEvent event_;
};

// The keeper's side of a script: its buffer and the padding it reports.
struct KeeperScript {
    std::uint32_t bufferFrames = 960;
    std::uint32_t paddingFrames = 0;
    std::atomic<std::uint64_t> silenceFrames{0};
    std::atomic<int> stopCalls{0};
};

class ScriptedKeeperStream final : public SoundKeeperStream {
public:
    explicit ScriptedKeeperStream(std::shared_ptr<KeeperScript> script)
        : script_(std::move(script)), event_("Cannot allocate owned audio event.") {}
    std::uint32_t bufferFrames() const override { return script_->bufferFrames; }
    const WakeEvent& keeperEvent() const override { return event_; }
    void start() override {}
    void stop() override { ++script_->stopCalls; }
    std::uint32_t paddingFrames() override { return script_->paddingFrames; }
    void writeSilence(std::uint32_t frameCount) override { script_->silenceFrames += frameCount; }

private:
    std::shared_ptr<KeeperScript> script_;
    WakeEvent event_;
};

}  // namespace vexlor::xs
