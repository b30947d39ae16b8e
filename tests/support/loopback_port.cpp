/*
 * Finds free loopback ports and detects listeners without touching the ports. A free port comes
 * from letting the kernel choose one. A listener is found by scanning the kernel's socket tables
 * under /proc, so a probe never binds or connects. The waiting form repeats that probe until it
 * holds or the time runs out.
 */
#include "support/loopback_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/temp_dir.h"
#include "support/wait.h"

namespace vexlor::xs::test {

int unusedLoopbackPort(int socketType) {
    const int fd = ::socket(AF_INET, socketType, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Binding port 0 makes the kernel pick a free port, and getsockname reads back which one it
    // picked; the socket is then closed so that the caller can bind that port itself.
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    if (!bound) {
        throw std::runtime_error("no free loopback port");
    }
    return ntohs(address.sin_port);
}

bool loopbackListenerOn(bool udp, int port) {
    char local[16];
    // The table prints each local address with a colon and four uppercase hex digits of port, so
    // port 8080 is matched as ":1F90"; the table's header line never ends that way.
    std::snprintf(local, sizeof local, ":%04X", port);
    std::istringstream table(readFileBytes(udp ? "/proc/net/udp" : "/proc/net/tcp"));
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string slot, address, remote, state;
        fields >> slot >> address >> remote >> state;
        // In the TCP table state 0A is a listening socket; the UDP table has no such state, so any
        // bound socket on the port counts.
        if (address.ends_with(local) && (udp || state == "0A")) {
            return true;
        }
    }
    return false;
}

bool waitForLoopbackListener(bool udp, int port, std::chrono::milliseconds wait) {
    return waitUntil([&] { return loopbackListenerOn(udp, port); }, wait);
}

}  // namespace vexlor::xs::test
