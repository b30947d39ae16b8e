// orvane-xs-tool udp-relay: an impaired network between two UDP peers on one machine (SRT's caller and
// listener), for links this kernel cannot impair itself. Datagrams from the first peer to reach --listen
// go to --to, and the answers go back to that peer; both directions are delayed, jittered, dropped and
// reordered as asked, each with a generator of its own, so that a seed repeats a run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <queue>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tool_command.h"

namespace vexlor::xs::tool {
namespace {

// Each batch slot holds a whole datagram of up to 64 KiB; buffers holds kBatch such slots, 4 MiB
// in all.
constexpr std::size_t kDatagramBytes = 65'536;
// The most datagrams one recvmmsg call reads; drain calls it again while batches come back full.
constexpr unsigned kBatch = 64;
// Packets held back for reordering arrive this much later than their neighbours, at most.
constexpr std::int64_t kReorderSpreadNs = 3'000'000;

// Written by the SIGTERM and SIGINT handler and read by the main loop between polls.
volatile std::sig_atomic_t stopRequested = 0;
void requestStop(int) { stopRequested = 1; }

// All release times and the --seconds deadline use this clock, so a change of wall-clock time
// moves none of them.
std::int64_t monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// Owns one socket and closes it when destroyed, so an exception later in runUdpRelay leaves no
// descriptor open; copying is deleted so only one object closes it.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

sockaddr_in loopbackAddress(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0, as used for the inside socket, lets bind pick any free port.
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int openSocket(int bindPort) {
    // Nonblocking, so neither drain nor release can stall the loop that serves both directions.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("cannot open a UDP socket");
    }
    // A 1080p stream's bursts must not overflow the relay's own sockets: that loss would not be the one
    // asked for.
    const int bytes = 8 << 20;
    // The kernel may grant less than asked; the relay runs on with whatever size it gets.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    const sockaddr_in address = loopbackAddress(bindPort);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        throw std::runtime_error("cannot bind UDP port " + std::to_string(bindPort) + " on 127.0.0.1");
    }
    return fd;
}

// One set of settings, given to both directions; delays in nanoseconds, loss and reorder as
// fractions from 0 to 1.
struct Impairment {
    std::int64_t delayNs = 0;
    std::int64_t jitterNs = 0;
    double loss = 0;     // probability
    double reorder = 0;  // probability
};

// A datagram waiting in a Direction, with its own copy of the bytes.
struct Held {
    std::int64_t releaseNs;
    std::uint64_t order;  // among equal release times, arrival order
    std::vector<std::uint8_t> bytes;
    // Used through std::greater, this makes the heap yield the earliest release first and, among
    // equal times, the earliest arrival.
    bool operator>(const Held& other) const {
        return releaseNs != other.releaseNs ? releaseNs > other.releaseNs : order > other.order;
    }
};

// One direction: what it received, dropped, held back and sent on.
class Direction {
public:
    // The same seed and the same arrivals give the same drops and delays.
    Direction(const char* name, const Impairment& impairment, std::uint64_t seed)
        : name_(name), impairment_(impairment), random_(seed) {}

    // Loss is decided first, then delay plus jitter, then reordering. With 20 ms delay and 5 ms
    // jitter, a packet at 100 ms is due between 120 and 125 ms; if it draws 121 ms after an
    // in-order packet due at 124 ms, it is moved to 124 ms.
    void receive(const std::uint8_t* bytes, std::size_t size, std::int64_t nowNs) {
        ++received_;
        // A dropped packet takes one draw and no more, so later draws depend on which packets were
        // dropped.
        if (chance(impairment_.loss)) {
            ++dropped_;
            return;
        }
        std::int64_t releaseNs = nowNs + impairment_.delayNs;
        if (impairment_.jitterNs > 0) {
            releaseNs += std::uniform_int_distribution<std::int64_t>(0, impairment_.jitterNs)(random_);
        }
        if (chance(impairment_.reorder)) {
            // Overtaken by the packets behind it.
            releaseNs += std::uniform_int_distribution<std::int64_t>(kReorderSpreadNs / 3, kReorderSpreadNs)(random_);
            ++reordered_;
        } else {
            // Jitter alone keeps the order, as a queue in a router does.
            releaseNs = std::max(releaseNs, lastInOrderNs_);
            // Equal release times can result; Held::order then keeps arrival order among them.
            lastInOrderNs_ = releaseNs;
        }
        // The bytes are copied because drain reuses its buffers on the next read.
        held_.push({releaseNs, nextOrder_++, std::vector<std::uint8_t>(bytes, bytes + size)});
        mostHeld_ = std::max<std::uint64_t>(mostHeld_, held_.size());
    }

    // Sends what is due; the time of the next release, or -1.
    std::int64_t release(int fd, const sockaddr_in& to, std::int64_t nowNs) {
        // Pops in release order and stops at the first packet not yet due.
        while (!held_.empty() && held_.top().releaseNs <= nowNs) {
            const std::vector<std::uint8_t>& bytes = held_.top().bytes;
            const ssize_t sent =
                sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            // The packet stays at the top for the next try; returning nowNs makes the next wait
            // zero.
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return nowNs;  // the socket is full: try again at once
            }
            // Any other send error counts as a failure, and the packet is discarded without a
            // retry.
            sendFailures_ += sent < 0 ? 1 : 0;
            sent_ += sent >= 0 ? 1 : 0;
            held_.pop();
        }
        // -1 means nothing is held; the caller then has no deadline from this direction.
        return held_.empty() ? -1 : held_.top().releaseNs;
    }

    // One member of a JSON object, named after the direction; heldAtEnd counts packets still
    // queued when the loop stopped.
    std::string summary() const {
        return std::string("\"") + name_ + "\":{\"received\":" + std::to_string(received_) +
               ",\"dropped\":" + std::to_string(dropped_) + ",\"reordered\":" + std::to_string(reordered_) +
               ",\"sent\":" + std::to_string(sent_) + ",\"sendFailures\":" + std::to_string(sendFailures_) +
               ",\"mostHeld\":" + std::to_string(mostHeld_) + ",\"heldAtEnd\":" + std::to_string(held_.size()) + "}";
    }

private:
    bool chance(double probability) {
        // A probability of 0 takes no draw, so with loss and reorder at 0 the generator serves
        // jitter alone.
        return probability > 0 && std::uniform_real_distribution<double>(0.0, 1.0)(random_) < probability;
    }

    const char* name_;
    Impairment impairment_;
    std::mt19937_64 random_;
    std::priority_queue<Held, std::vector<Held>, std::greater<>> held_;
    // The release time of the last in-order packet; starting at 0, the first packet keeps its own
    // time.
    std::int64_t lastInOrderNs_ = 0;
    // Arrival counter that breaks ties between equal release times.
    std::uint64_t nextOrder_ = 0;
    std::uint64_t received_ = 0;
    std::uint64_t dropped_ = 0;
    std::uint64_t reordered_ = 0;
    std::uint64_t sent_ = 0;
    std::uint64_t sendFailures_ = 0;
    // The largest number of packets held at once.
    std::uint64_t mostHeld_ = 0;
};

// Reads every datagram waiting on fd into `direction`; the sender of the last one into `from`.
void drain(int fd, Direction& direction, sockaddr_in* from, std::vector<std::uint8_t>& buffers) {
    std::array<mmsghdr, kBatch> messages{};
    std::array<iovec, kBatch> vectors{};
    std::array<sockaddr_in, kBatch> senders{};
    for (;;) {
        // The headers are rebuilt each round because recvmmsg overwrites msg_namelen in them.
        for (unsigned i = 0; i < kBatch; ++i) {
            vectors[i] = {buffers.data() + std::size_t{i} * kDatagramBytes, kDatagramBytes};
            messages[i].msg_hdr = {};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_name = &senders[i];
            messages[i].msg_hdr.msg_namelen = sizeof senders[i];
        }
        // A result of 0 or less, including the error when nothing is waiting, ends the drain.
        const int count = recvmmsg(fd, messages.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (count <= 0) {
            return;
        }
        // One timestamp for the whole batch, so its packets share a base time and keep their order
        // through nextOrder_.
        const std::int64_t nowNs = monotonicNs();
        for (int i = 0; i < count; ++i) {
            // msg_len is the size of that datagram, written by recvmmsg.
            direction.receive(buffers.data() + std::size_t(i) * kDatagramBytes, messages[i].msg_len, nowNs);
            // Only the latest sender is kept, so answers go to whichever peer spoke last on the
            // listen port.
            if (from != nullptr) {
                *from = senders[i];
            }
        }
        // A full batch means more may be waiting, so read again.
        if (count < static_cast<int>(kBatch)) {
            return;
        }
    }
}

int runUdpRelay(const std::vector<std::string>& arguments) {
    const ToolOptions options(
        arguments, {"--listen", "--to", "--delay-ms", "--jitter-ms", "--loss", "--reorder", "--seed", "--seconds"});
    // The default of 0 is what the check below takes as a missing option.
    const auto listenPort = static_cast<int>(options.integer("--listen", 0, 1, 65'535));
    const auto toPort = static_cast<int>(options.integer("--to", 0, 1, 65'535));
    if (listenPort == 0 || toPort == 0) {
        throw UsageError("--listen and --to are required");
    }
    Impairment impairment;
    // Milliseconds to nanoseconds: 2.5 gives 2'500'000.
    impairment.delayNs = static_cast<std::int64_t>(options.number("--delay-ms", 0, 0, 10'000) * 1e6);
    impairment.jitterNs = static_cast<std::int64_t>(options.number("--jitter-ms", 0, 0, 10'000) * 1e6);
    // Percent to probability: 1.5 gives 0.015.
    impairment.loss = options.number("--loss", 0, 0, 100) / 100;
    impairment.reorder = options.number("--reorder", 0, 0, 100) / 100;
    const auto seed = static_cast<std::uint64_t>(options.integer("--seed", 1, 0, INT64_MAX));
    // 0 runs until a signal arrives.
    const std::int64_t seconds = options.integer("--seconds", 0, 0, 86'400);

    const Descriptor outside(openSocket(listenPort));  // faces the peer that calls
    // Sends to --to from a port the kernel picks, so the answers from --to arrive on this socket.
    const Descriptor inside(openSocket(0));            // faces --to
    const sockaddr_in target = loopbackAddress(toPort);
    sockaddr_in caller{};
    // Nothing goes back until the first datagram on the listen port shows where to send it.
    bool callerKnown = false;

    // sa_flags stays 0, so a signal interrupts ppoll with EINTR, which the loop tolerates before
    // checking stopRequested.
    struct sigaction action {};
    action.sa_handler = requestStop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    Direction forward("forward", impairment, seed);
    // A fixed constant gives the back direction a different stream of draws from the same --seed.
    Direction back("back", impairment, seed ^ 0x9e3779b97f4a7c15ULL);
    // One read buffer serves both drains, since Direction copies what it keeps.
    std::vector<std::uint8_t> buffers(std::size_t{kBatch} * kDatagramBytes);
    std::fprintf(stderr,
                 "udp-relay: 127.0.0.1:%d -> 127.0.0.1:%d, each way %.3f ms delay, %.3f ms jitter, %.2f %% loss, %.2f "
                 "%% reordered\n",
                 listenPort, toPort, impairment.delayNs / 1e6, impairment.jitterNs / 1e6, impairment.loss * 100,
                 impairment.reorder * 100);
    // With no --seconds the deadline is INT64_MAX, and the loop ends only on a signal.
    const std::int64_t endNs = seconds > 0 ? monotonicNs() + seconds * 1'000'000'000 : INT64_MAX;
    while (stopRequested == 0 && monotonicNs() < endNs) {
        const std::int64_t nowNs = monotonicNs();
        // Due packets are sent before the wait, so the wait starts from the latest release times.
        std::int64_t nextNs = forward.release(inside.get(), target, nowNs);
        if (callerKnown) {
            const std::int64_t backNs = back.release(outside.get(), caller, nowNs);
            // Merges the two next release times, -1 meaning none: forward -1 and back 5 ms give 5
            // ms.
            nextNs = nextNs < 0 ? backNs : (backNs < 0 ? nextNs : std::min(nextNs, backNs));
        }
        // The wait is capped at 100 ms so the stop flag and the deadline are checked at least that
        // often; a due time already past gives 0.
        const std::int64_t waitNs = std::clamp<std::int64_t>(nextNs < 0 ? 100'000'000 : nextNs - nowNs, 0, 100'000'000);
        pollfd watched[2] = {{outside.get(), POLLIN, 0}, {inside.get(), POLLIN, 0}};
        // waitNs stays below one second, so it fits in tv_nsec alone.
        const timespec timeout{0, static_cast<long>(waitNs)};
        if (ppoll(watched, 2, &timeout, nullptr) < 0 && errno != EINTR) {
            throw std::runtime_error("poll failed");
        }
        // Reading on the listen port updates the caller to its latest sender and marks it known.
        if ((watched[0].revents & POLLIN) != 0) {
            drain(outside.get(), forward, &caller, buffers);
            callerKnown = true;
        }
        if ((watched[1].revents & POLLIN) != 0) {
            drain(inside.get(), back, nullptr, buffers);
        }
    }
    // The summary goes to stdout and the banner to stderr, so stdout holds only the JSON object.
    std::printf("{%s,%s}\n", forward.summary().c_str(), back.summary().c_str());
    return 0;
}

// A namespace-scope object, built before main runs, passes the command name, its usage text and
// runUdpRelay to ToolCommandRegistration.
const ToolCommandRegistration registration(
    {"udp-relay",
     "--listen PORT --to PORT [--delay-ms D] [--jitter-ms J] [--loss PCT] [--reorder PCT] [--seed N] [--seconds S]"
     "   (an impaired UDP path on 127.0.0.1, both ways)",
     runUdpRelay});

}  // namespace
}  // namespace vexlor::xs::tool
