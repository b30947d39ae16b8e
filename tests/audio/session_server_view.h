/*
 * Wraps the session's sound server and a playback stream so that a test or bench can subclass them
 * and override only the calls it wants to observe, while every other call reaches the session
 * server unchanged. PassThroughPlaybackStream owns its inner stream and forwards each method to
 * it. SessionServerView holds no state of its own and calls sessionSoundServer() afresh on every
 * request, so each stream it opens comes straight from the session server.
 */
#pragma once

#include <memory>

#include "platform/sound_server.h"

namespace vexlor::xs::test {

// A playback stream passed through to the session server's; a watcher overrides the calls it records.
class PassThroughPlaybackStream : public SoundPlaybackStream {
public:
    // The wrapper takes ownership of the inner stream, which must not be null because every method
    // dereferences it without a check.
    explicit PassThroughPlaybackStream(std::unique_ptr<SoundPlaybackStream> inner) : inner_(std::move(inner)) {}
    void bindRenderEvent(const WakeEvent& event) override { inner_->bindRenderEvent(event); }
    std::uint32_t bufferFrames() override { return inner_->bufferFrames(); }
    std::uint64_t clockFrequency() override { return inner_->clockFrequency(); }
    std::uint32_t paddingFrames() override { return inner_->paddingFrames(); }
    SoundPlaybackClock clockPosition() override { return inner_->clockPosition(); }
    float* getBuffer(std::uint32_t frameCount) override { return inner_->getBuffer(frameCount); }
    void releaseBuffer(std::uint32_t frameCount) override { inner_->releaseBuffer(frameCount); }
    void start() override { inner_->start(); }
    void stop() override { inner_->stop(); }
    void reset() override { inner_->reset(); }

private:
    // Destroyed together with the wrapper, so the inner stream lives exactly as long as the
    // watcher around it.
    std::unique_ptr<SoundPlaybackStream> inner_;
};

// The session's sound server, passed through; a test or bench overrides what it wants to watch.
class SessionServerView : public SoundServer {
public:
    // The failure message is handed through untouched, so any failure the session server reports
    // carries the caller's own text.
    SoundServerEndpoints readEndpoints(const char* failureMessage) const override {
        return sessionSoundServer().readEndpoints(failureMessage);
    }
    std::optional<SoundEndpointState> describeEndpoint(const std::string& name) const override {
        return sessionSoundServer().describeEndpoint(name);
    }
    std::unique_ptr<SoundCaptureStream> openCaptureStream(const std::string& name, bool loopback,
                                                          const Clock& clock) const override {
        return sessionSoundServer().openCaptureStream(name, loopback, clock);
    }
    std::unique_ptr<SoundKeeperStream> openKeeperStream(const std::string& sinkName) const override {
        return sessionSoundServer().openKeeperStream(sinkName);
    }
    // Ownership of the returned stream passes to the caller, and a subclass can replace it with a
    // watcher before returning it.
    std::unique_ptr<SoundPlaybackStream> openPlaybackStream(const std::string& name,
                                                            const Clock& clock) const override {
        return sessionSoundServer().openPlaybackStream(name, clock);
    }
};

}  // namespace vexlor::xs::test
