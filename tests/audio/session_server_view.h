#pragma once

#include "platform/sound_server.h"

namespace vexlor::xs::test {

// The session's sound server, passed through; a test or bench overrides what it wants to watch.
class SessionServerView : public SoundServer {
public:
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
    std::unique_ptr<SoundPlaybackStream> openPlaybackStream(const std::string& name,
                                                            const Clock& clock) const override {
        return sessionSoundServer().openPlaybackStream(name, clock);
    }
};

}  // namespace vexlor::xs::test
