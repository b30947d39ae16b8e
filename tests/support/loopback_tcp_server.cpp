/*
 * Runs a one-shot TCP peer on 127.0.0.1. The constructor binds port 0 so the kernel chooses the
 * port, then starts listening. A thread accepts the first connection, hands it to `serve` and
 * closes it. The destructor wakes and joins that thread.
 */
#include "support/loopback_tcp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

namespace vexlor::xs::test {

LoopbackTcpServer::LoopbackTcpServer(std::function<void(int peer)> serve) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Any failing step throws after closing the socket, so no thread ever starts on a broken
    // listener.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 1) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener_ >= 0) {
            ::close(listener_);
        }
        throw std::runtime_error("no loopback TCP listener");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, serve = std::move(serve)] {
        // Blocks until a peer connects; it only returns without a peer once the destructor shuts
        // the listener down.
        const int peer = ::accept(listener_, nullptr, nullptr);
        if (peer >= 0) {
            serve(peer);
            ::close(peer);
        }
    });
}

LoopbackTcpServer::~LoopbackTcpServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
}

}  // namespace vexlor::xs::test
