#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "avlink/av_receiver_bootstrap.h"
#include "avlink/av_receiver_services.h"
#include "transport/avio_control.h"
#include "wire/av_packet.h"

namespace vexlor::xs {

// A received video packet and the steady time it was queued.
struct QueuedAvVideo {
    AvPacket packet;
    std::int64_t enqueuedAtNs = 0;
};

// The reading side of receive-av: one thread reads the stream, cuts and checks its packets, keeps only
// those of the authorised source, hands audio straight to the output and queues video for the main
// thread. It ends expired (normal), cancelled, or failed; a failure is recorded and rethrown to the
// main thread by popVideo and drained, never thrown across threads.
class AvReceiverInput {
public:
    static constexpr std::size_t kMaxQueuedPackets = 128;
    static constexpr std::uint64_t kMaxQueuedBytes = 8'388'608;
    static constexpr std::size_t kReadBytes = 65'536;

    // Starts reading at once. The output, the services and their clock must outlive the input.
    AvReceiverInput(AvReceiverBootstrap bootstrap, AvProgramOutput& output, const AvReceiverServices& services);
    ~AvReceiverInput();
    AvReceiverInput(const AvReceiverInput&) = delete;
    AvReceiverInput& operator=(const AvReceiverInput&) = delete;

    std::optional<QueuedAvVideo> popVideo();
    // True once reading has ended and every queued picture was taken.
    bool drained() const;
    std::uint64_t audioPacketCount() const;
    bool expired() const;
    std::exception_ptr failure() const;
    void cancel();
    void stop();

private:
    void run();
    void read(std::unique_ptr<ByteStreamReader>& reader);
    void classify(std::exception_ptr failure);
    void setOwnerDeadline(bool partial, std::int64_t partialDeadlineNs);

    AvReceiverBootstrap bootstrap_;
    AvProgramOutput& output_;
    const AvReceiverServices& services_;
    const Clock& clock_;
    std::shared_ptr<AvioControl> control_;
    std::thread thread_;

    mutable std::mutex mutex_;
    std::deque<QueuedAvVideo> video_;
    std::uint64_t queuedBytes_ = 0;
    std::uint64_t audioPackets_ = 0;
    bool ended_ = false;
    bool expired_ = false;
    std::exception_ptr failure_;
};

}  // namespace vexlor::xs
