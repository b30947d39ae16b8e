// orvane-xs-tool udp-relay, run as the real binary between two UDP sockets on 127.0.0.1: numbered
// datagrams go through it and are echoed back, and what arrives is checked against what was asked for.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "support/child_process.h"
#include "support/loopback_port.h"
#include "support/summary_field.h"

namespace vexlor::xs {
namespace {

using namespace std::chrono_literals;

// The bytes sent as one datagram: a sequence number and the sender's steady-clock send time. Both
// ends run in this process on the same steady clock, so a receiver's arrival time less `sentNs` is
// the delay so far. For an echoed datagram that is the whole round trip.
struct Datagram {
    std::uint32_t number;
    std::int64_t sentNs;
};

class UdpSocket {
public:
    explicit UdpSocket(int port) : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
        // Asks for a 4 MiB receive buffer (4 << 20 = 4,194,304 bytes), so a burst held up behind
        // the relay's delay can queue in the kernel while the reading thread catches up.
        const int bytes = 4 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
        const sockaddr_in address = loopback(port);
        // Port 0, as the near socket uses, lets the system pick a free port.
        bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    ~UdpSocket() { close(fd_); }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    static sockaddr_in loopback(int port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }
    void sendTo(const sockaddr_in& to, const Datagram& datagram) const {
        sendto(fd_, &datagram, sizeof datagram, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    // The next datagram within `waitMs`, with its arrival time and sender.
    bool receive(Datagram& datagram, std::int64_t& arrivedNs, sockaddr_in& from, int waitMs) const {
        pollfd watched{fd_, POLLIN, 0};
        // Nothing within `waitMs`, or a poll error, returns false. That is how both receiving
        // loops end once traffic has been quiet for that long.
        if (poll(&watched, 1, waitMs) <= 0) {
            return false;
        }
        socklen_t length = sizeof from;
        const ssize_t size = recvfrom(fd_, &datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&from), &length);
        arrivedNs = steadyNowNs();
        // A datagram of any other size also counts as a failure and ends the caller's loop.
        return size == sizeof datagram;
    }

private:
    int fd_;
};

struct Arrival {
    std::uint32_t number;
    // One-way delay at the far end, or round-trip delay when echoed back.
    std::int64_t delayNs;
};

struct RelayRun {
    std::vector<Arrival> forward;  // at the far end, in arrival order
    std::vector<Arrival> back;     // echoed back to the sender, round trip
    std::string summary;
};

// Sends `count` datagrams, one every 200 us, through a relay with `options`; the far end echoes each.
RelayRun runThroughRelay(const std::vector<std::string>& options, std::uint32_t count) {
    const int farPort = test::unusedLoopbackPort(SOCK_DGRAM);
    // The far end is bound before the relay starts, so the relay's destination already exists.
    const UdpSocket far(farPort);
    const int relayPort = test::unusedLoopbackPort(SOCK_DGRAM);
    std::vector<std::string> command{XS_TOOL_BINARY,         "udp-relay", "--listen", std::to_string(relayPort), "--to",
                                     std::to_string(farPort)};
    command.insert(command.end(), options.begin(), options.end());
    test::ChildProcess relay(command);
    // Waits up to 5 s for the relay's listen port before anything is sent. A timeout is recorded
    // as a failure, but the run goes on.
    EXPECT_TRUE(test::waitForLoopbackListener(true, relayPort, 5s));
    const UdpSocket near(0);
    const sockaddr_in relayAddress = UdpSocket::loopback(relayPort);

    RelayRun run;
    // Each datagram returns to the address it came from, which is the relay. The way back
    // therefore passes through the relay as well. Only this thread touches `run.forward`, and only
    // `collect` touches `run.back`. The main thread reads both only after the joins.
    std::thread echo([&] {
        Datagram datagram{};
        std::int64_t arrivedNs = 0;
        sockaddr_in from{};
        while (far.receive(datagram, arrivedNs, from, 500)) {
            run.forward.push_back({datagram.number, arrivedNs - datagram.sentNs});
            far.sendTo(from, datagram);
        }
    });
    std::thread collect([&] {
        Datagram datagram{};
        std::int64_t arrivedNs = 0;
        sockaddr_in from{};
        while (near.receive(datagram, arrivedNs, from, 500)) {
            run.back.push_back({datagram.number, arrivedNs - datagram.sentNs});
        }
    });
    const std::int64_t startNs = steadyNowNs();
    for (std::uint32_t number = 0; number < count; ++number) {
        // Sends are paced against absolute times from `startNs`, so one late wake does not push
        // back every later send. For example, 1,000 datagrams span about 200 ms.
        sleepUntilSteadyNs(startNs + std::int64_t{number} * 200'000);
        near.sendTo(relayAddress, {number, steadyNowNs()});
    }
    // Each thread returns only after its socket has been quiet for 500 ms. By then every delayed
    // datagram has arrived or is lost.
    echo.join();
    collect.join();
    relay.sendSignal(SIGTERM);
    // The relay prints its counts on stdout when it gets SIGTERM. The tests search that text.
    run.summary = relay.wait(5s).out;
    return run;
}

// Counts arrivals numbered below the highest number seen so far. For example, 0,2,1,3 gives 1 and
// 3,0,1,2 gives 3.
std::size_t inversions(const std::vector<Arrival>& arrivals) {
    std::size_t count = 0;
    std::uint32_t highest = 0;
    for (const Arrival& arrival : arrivals) {
        count += arrival.number < highest ? 1 : 0;
        highest = std::max(highest, arrival.number);
    }
    return count;
}

TEST(UdpRelay, DelaysBothWaysAndKeepsOrderUnderJitter) {
    const RelayRun run = runThroughRelay({"--delay-ms", "10", "--jitter-ms", "4"}, 1'000);
    ASSERT_EQ(run.forward.size(), 1'000u) << run.summary;
    ASSERT_EQ(run.back.size(), 1'000u) << run.summary;
    EXPECT_EQ(inversions(run.forward), 0u);
    for (const Arrival& arrival : run.forward) {
        // Jitter never brings a datagram in under the base delay of 10 ms. The round trip is
        // delayed in both directions, so it takes at least 20 ms.
        ASSERT_GE(arrival.delayNs, 10'000'000) << arrival.number;
    }
    for (const Arrival& arrival : run.back) {
        ASSERT_GE(arrival.delayNs, 20'000'000) << arrival.number;
    }
    EXPECT_NE(run.summary.find("\"forward\":{\"received\":1000,\"dropped\":0,\"reordered\":0,\"sent\":1000"),
              std::string::npos)
        << run.summary;
}

TEST(UdpRelay, DropsAndReordersTheAskedShareAndCountsIt) {
    const RelayRun run = runThroughRelay({"--loss", "10", "--reorder", "25", "--seed", "7"}, 4'000);
    // Forward: about 10 % lost; of the rest about a quarter held back and overtaken.
    EXPECT_GT(run.forward.size(), 3'440u);
    EXPECT_LT(run.forward.size(), 3'760u);
    // What failed to arrive must equal the relay's own dropped count.
    const std::size_t dropped = 4'000 - run.forward.size();
    EXPECT_NE(run.summary.find("\"forward\":{\"received\":4000,\"dropped\":" + std::to_string(dropped) + ","),
              std::string::npos)
        << run.summary;
    EXPECT_GT(inversions(run.forward), run.forward.size() / 8);
    // The way back is impaired too.
    EXPECT_LT(run.back.size(), run.forward.size());
    EXPECT_GT(inversions(run.back), 0u);
}

}  // namespace
}  // namespace vexlor::xs
