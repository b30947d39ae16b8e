#pragma once

#include "platform/failure.h"
#include "platform/sound_server.h"

namespace vexlor::xs {

// A sound server that answers from a script: the endpoints set here, or, while unreachable, the
// caller's failure as a server that cannot be reached gives it.
class SimSoundServer final : public SoundServer {
public:
    SoundServerEndpoints endpoints;
    bool reachable = true;

    SoundServerEndpoints readEndpoints(const char* failureMessage) const override {
        if (!reachable) {
            fail(failureMessage);
        }
        return endpoints;
    }
};

}  // namespace vexlor::xs
