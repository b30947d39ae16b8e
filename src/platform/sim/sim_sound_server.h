#pragma once

#include <functional>
#include <map>

#include "platform/failure.h"
#include "platform/sound_server.h"

namespace vexlor::xs {

// A sound server that answers from a script: the endpoints set here, or, while unreachable, the
// caller's failure as a server that cannot be reached gives it. Streams come from the test's own
// factories (scripted streams); without one, opening a stream is refused as the server would.
class SimSoundServer final : public SoundServer {
public:
    SoundServerEndpoints endpoints;
    bool reachable = true;
    std::map<std::string, SoundEndpointState> states;
    std::function<std::unique_ptr<SoundCaptureStream>(const std::string&, bool)> captureStreams;
    std::function<std::unique_ptr<SoundKeeperStream>(const std::string&)> keeperStreams;
    std::function<std::unique_ptr<SoundPlaybackStream>(const std::string&)> playbackStreams;

    // The error code a refused call reports.
    static constexpr int kRefusedCode = 1;

    SoundServerEndpoints readEndpoints(const char* failureMessage) const override {
        if (!reachable) {
            fail(failureMessage);
        }
        return endpoints;
    }
    std::optional<SoundEndpointState> describeEndpoint(const std::string& name) const override {
        if (!reachable) {
            throw SoundCallError(kRefusedCode);
        }
        const auto found = states.find(name);
        return found != states.end() ? std::optional(found->second) : std::nullopt;
    }
    std::unique_ptr<SoundCaptureStream> openCaptureStream(const std::string& name, bool loopback,
                                                          const Clock&) const override {
        if (!captureStreams) {
            throw SoundCallError(kRefusedCode);
        }
        return captureStreams(name, loopback);
    }
    std::unique_ptr<SoundKeeperStream> openKeeperStream(const std::string& sinkName) const override {
        if (!keeperStreams) {
            throw SoundCallError(kRefusedCode);
        }
        return keeperStreams(sinkName);
    }
    std::unique_ptr<SoundPlaybackStream> openPlaybackStream(const std::string& sinkName, const Clock&) const override {
        if (!playbackStreams) {
            throw SoundCallError(kRefusedCode);
        }
        return playbackStreams(sinkName);
    }
};

}  // namespace vexlor::xs
