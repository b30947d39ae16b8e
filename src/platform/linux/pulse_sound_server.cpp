/*
 * Provides the session's SoundServer on Linux as a class with no state, each of whose methods
 * passes its arguments unchanged to a PulseAudio free function: one to list endpoints, one to
 * describe an endpoint, and one each to open capture, keeper and playback streams. Since the class
 * has no state, one shared instance serves every caller.
 */
#include "platform/linux/pulse_capture_stream.h"
#include "platform/linux/pulse_endpoints.h"
#include "platform/linux/pulse_playback_stream.h"
#include "platform/sound_server.h"

namespace vexlor::xs {
namespace {

class PulseSoundServer final : public SoundServer {
public:
    SoundServerEndpoints readEndpoints(const char* failureMessage) const override {
        return readPulseEndpoints(failureMessage);
    }
    std::optional<SoundEndpointState> describeEndpoint(const std::string& name) const override {
        return describePulseEndpoint(name);
    }
    std::unique_ptr<SoundCaptureStream> openCaptureStream(const std::string& name, bool loopback,
                                                          const Clock& clock) const override {
        return openPulseCaptureStream(name, loopback, clock);
    }
    std::unique_ptr<SoundKeeperStream> openKeeperStream(const std::string& sinkName) const override {
        return openPulseKeeperStream(sinkName);
    }
    std::unique_ptr<SoundPlaybackStream> openPlaybackStream(const std::string& sinkName,
                                                            const Clock& clock) const override {
        return openPulsePlaybackStream(sinkName, clock);
    }
};

}  // namespace

const SoundServer& sessionSoundServer() {
    // Built once on the first call; C++ guarantees thread-safe initialisation, and the object
    // lives until program exit.
    static const PulseSoundServer server;
    return server;
}

}  // namespace vexlor::xs
