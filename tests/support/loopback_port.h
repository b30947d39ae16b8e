#pragma once

namespace vexlor::xs::test {

// A port on 127.0.0.1 that nothing uses right now (SOCK_STREAM for TCP, SOCK_DGRAM for SRT's UDP).
int unusedLoopbackPort(int socketType);

}  // namespace vexlor::xs::test

#include <chrono>

namespace vexlor::xs::test {

// Whether a listener holds the port (a bound UDP socket when udp, else a listening TCP socket), read from
// the kernel's tables so that the probe never takes the port itself.
bool loopbackListenerOn(bool udp, int port);

// Waits up to `wait` for such a listener.
bool waitForLoopbackListener(bool udp, int port, std::chrono::milliseconds wait);

}  // namespace vexlor::xs::test
