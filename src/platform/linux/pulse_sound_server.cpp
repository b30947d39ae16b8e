#include "platform/linux/pulse_endpoints.h"
#include "platform/sound_server.h"

namespace vexlor::xs {
namespace {

class PulseSoundServer final : public SoundServer {
public:
    SoundServerEndpoints readEndpoints(const char* failureMessage) const override {
        return readPulseEndpoints(failureMessage);
    }
};

}  // namespace

const SoundServer& sessionSoundServer() {
    static const PulseSoundServer server;
    return server;
}

}  // namespace vexlor::xs
