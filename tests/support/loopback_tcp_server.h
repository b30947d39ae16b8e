#pragma once

#include <functional>
#include <thread>

namespace vexlor::xs::test {

// A live TCP source on 127.0.0.1: listens from construction on, and on its own thread hands the first
// connection to `serve`, closing it afterwards. Destruction stops a wait for a peer that never came and
// waits for `serve` to return.
class LoopbackTcpServer {
public:
    explicit LoopbackTcpServer(std::function<void(int peer)> serve);
    ~LoopbackTcpServer();
    LoopbackTcpServer(const LoopbackTcpServer&) = delete;
    LoopbackTcpServer& operator=(const LoopbackTcpServer&) = delete;

    int port() const { return port_; }

private:
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace vexlor::xs::test
