#pragma once

namespace vexlor::xs::test {

// A port on 127.0.0.1 that nothing uses right now (SOCK_STREAM for TCP, SOCK_DGRAM for SRT's UDP).
int unusedLoopbackPort(int socketType);

}  // namespace vexlor::xs::test
