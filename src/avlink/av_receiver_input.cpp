/*
 * Runs the reading side of receive-av on its own thread. The thread opens the input stream, cuts
 * the bytes into AvPackets, sends audio straight to the program output and queues video for the
 * main thread to pop. The queue, its byte total, the audio count and the ended, expired and
 * failure states are touched only under mutex_. Each read is bounded through the shared
 * AvioControl by the authority deadline, or by the 100 ms partial-packet window when that is
 * earlier. On any exit, run sets ended_ after classify has sorted any exception into expiry,
 * cancellation or a recorded failure.
 */
#include "avlink/av_receiver_input.h"

#include <algorithm>
#include <vector>

#include "platform/failure.h"
#include "platform/thread_name.h"
#include "wire/av_assembler.h"

namespace vexlor::xs {

namespace {

constexpr std::int64_t kPartialWindowNs = 100'000'000;

// The receiver's reading of UTC, with its own failure sentence.
std::uint64_t receiverUtcMs(const Clock& clock) {
    const std::int64_t utcMs = clock.utcMs();
    if (utcMs < 0) {
        fail("AV receiver UTC observation failed.");
    }
    return static_cast<std::uint64_t>(utcMs);
}

// Generation and profile bind every packet. Shape and cadence are compared for video only.
bool bindsAuthorizedSource(const AvPacket& packet, const AvReceiverBootstrap& bootstrap) {
    if (packet.sourceGeneration != bootstrap.expectedGeneration || packet.profileId != bootstrap.expectedProfileId) {
        return false;
    }
    return packet.mediaKind != avMediaVideo ||
           (packet.width == bootstrap.expectedWidth && packet.height == bootstrap.expectedHeight &&
            packet.fpsNumerator == bootstrap.expectedFpsNumerator &&
            packet.fpsDenominator == bootstrap.expectedFpsDenominator);
}

}  // namespace

AvReceiverInput::AvReceiverInput(AvReceiverBootstrap bootstrap, AvProgramOutput& output,
                                 const AvReceiverServices& services)
    : bootstrap_(std::move(bootstrap)),
      output_(output),
      services_(services),
      clock_(*services.clock),
      control_(std::make_shared<AvioControl>(clock_)) {
    // The thread starts in the constructor body, so every member it reads is already initialised.
    thread_ = std::thread([this] {
        nameCurrentThread("xs-av-input");
        run();
    });
}

AvReceiverInput::~AvReceiverInput() { stop(); }

std::optional<QueuedAvVideo> AvReceiverInput::popVideo() {
    std::lock_guard lock(mutex_);
    // A recorded failure wins over queued pictures: once the reader has failed, pops rethrow even
    // if video remains.
    if (failure_) {
        std::rethrow_exception(failure_);
    }
    if (video_.empty()) {
        return std::nullopt;
    }
    QueuedAvVideo video = std::move(video_.front());
    video_.pop_front();
    // Keeps queuedBytes_ equal to the sum of the queued payload sizes, which the reader's bound
    // relies on.
    queuedBytes_ -= video.packet.payload.size();
    return video;
}

bool AvReceiverInput::drained() const {
    std::lock_guard lock(mutex_);
    if (failure_) {
        std::rethrow_exception(failure_);
    }
    return ended_ && video_.empty();
}

std::uint64_t AvReceiverInput::audioPacketCount() const {
    std::lock_guard lock(mutex_);
    return audioPackets_;
}

bool AvReceiverInput::expired() const {
    std::lock_guard lock(mutex_);
    return expired_;
}

std::exception_ptr AvReceiverInput::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

// Takes no lock, because cancellation goes through the control shared with the reader.
void AvReceiverInput::cancel() { control_->cancel(); }

void AvReceiverInput::stop() {
    cancel();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void AvReceiverInput::run() {
    // The connection closes only once the end is recorded, so whoever sees it closed also sees why.
    std::unique_ptr<ByteStreamReader> reader;
    try {
        read(reader);
    } catch (...) {
        classify(std::current_exception());
    }
    // ended_ is set after success, expiry, cancellation or failure alike, so drained becomes true
    // once nothing more can arrive.
    std::lock_guard lock(mutex_);
    ended_ = true;
}

void AvReceiverInput::setOwnerDeadline(bool partial, std::int64_t partialDeadlineNs) {
    // Example: with an authority deadline at 5 s and a partial window ending at 1.2 s, the control
    // gets 1.2 s. With no partial packet, only the authority deadline applies.
    control_->setOwnerDeadline(partial ? std::min(bootstrap_.authorityDeadlineNs, partialDeadlineNs)
                                       : bootstrap_.authorityDeadlineNs);
}

void AvReceiverInput::read(std::unique_ptr<ByteStreamReader>& reader) {
    control_->setOwnerDeadline(bootstrap_.authorityDeadlineNs);
    reader = services_.openReader(bootstrap_.inputUrl, control_);
    AvPacketAssembler assembler;
    std::vector<std::byte> buffer(kReadBytes);
    bool partial = false;
    std::int64_t partialDeadlineNs = 0;
    const auto checkPartial = [&] {
        if (partial && clock_.steadyNs() >= partialDeadlineNs) {
            fail("AV receiver partial packet exceeded 100 ms.");
        }
    };
    for (;;) {
        // Refreshed before each read, so a read cannot wait past the window of a packet that has
        // already begun.
        setOwnerDeadline(partial, partialDeadlineNs);
        const std::uint64_t count = reader->read(buffer);
        checkPartial();
        // Zero bytes means the stream ended. With nothing buffered it ended between packets;
        // otherwise it ended inside one.
        if (count == 0) {
            if (assembler.bufferedBytes() == 0) {
                fail("AV receiver transport ended before authorized stop or expiry.");
            }
            fail("AV receiver stream ended with a partial packet.");
        }
        std::vector<AvPacket> packets = assembler.push(std::span<const std::byte>(buffer.data(), count));
        checkPartial();
        // A fully consumed buffer clears the window. A leftover that carries on without completing
        // any packet keeps its old deadline, so trickling bytes cannot extend it.
        if (assembler.bufferedBytes() == 0) {
            partial = false;
        } else if (!partial || !packets.empty()) {
            // The window restarts whenever a read completes a packet and leaves the next one incomplete.
            partialDeadlineNs = clock_.steadyNs() + kPartialWindowNs;
            partial = true;
        }
        setOwnerDeadline(partial, partialDeadlineNs);

        for (AvPacket& packet : packets) {
            control_->endOperation();
            // Expiry is tested on both clocks before each packet. Reaching it ends reading
            // normally, and later packets in this batch are not delivered.
            if (receiverUtcMs(clock_) >= bootstrap_.expiresAtEpochMs ||
                clock_.steadyNs() >= bootstrap_.authorityDeadlineNs) {
                std::lock_guard lock(mutex_);
                expired_ = true;
                return;
            }
            // A packet from another source, or with another shape, fails the whole input instead
            // of being skipped.
            if (!bindsAuthorizedSource(packet, bootstrap_)) {
                fail("AV receiver packet does not bind the authorized source context.");
            }
            if (packet.mediaKind == avMediaAudio) {
                // Audio is admitted outside the lock, so a slow output does not block the main
                // thread's pops.
                output_.admit(packet);
                std::lock_guard lock(mutex_);
                ++audioPackets_;
                continue;
            }
            std::lock_guard lock(mutex_);
            // Written as a subtraction so the sum cannot overflow. queuedBytes_ never exceeds
            // kMaxQueuedBytes, so the difference cannot wrap. Example: with 8,000,000 bytes
            // queued, a payload above 388,608 bytes fails.
            if (video_.size() >= kMaxQueuedPackets || packet.payload.size() > kMaxQueuedBytes - queuedBytes_) {
                fail("AV receiver input queue exceeded its bound.");
            }
            queuedBytes_ += packet.payload.size();
            video_.push_back({std::move(packet), clock_.steadyNs()});
        }
    }
}

// Cancellation ends quietly. Reaching the authority deadline counts as expiry. Everything else is
// stored in failure_ for the main thread.
void AvReceiverInput::classify(std::exception_ptr failure) {
    try {
        try {
            std::rethrow_exception(failure);
        } catch (const ProgramAudioOutputCancelled&) {
            // The output stopped because the receiver is stopping, or because this input ran out of time:
            // the control says which.
            control_->endOperation();
            // If endOperation throws, that exception reaches the handlers below in place of the
            // cancellation. Otherwise the original is rethrown to whichever handler below matches
            // it.
            throw;
        }
    } catch (const AvioCancelled&) {
        return;
    } catch (const AvioDeadlineExceeded& deadline) {
        // A timeout counts as expiry only when the control's outer deadline was the authority
        // deadline and the steady clock has really reached it. An earlier partial-window deadline
        // stays a failure.
        if (deadline.outer() && deadline.deadline() == static_cast<std::uint64_t>(bootstrap_.authorityDeadlineNs) &&
            clock_.steadyNs() >= bootstrap_.authorityDeadlineNs) {
            std::lock_guard lock(mutex_);
            expired_ = true;
            return;
        }
        failure = std::current_exception();
    } catch (const ProgramAudioStartupDeadlineExceeded& startup) {
        // An output startup timeout counts as expiry on the same terms, judged by the deadline the
        // output was given.
        if (startup.deadline == bootstrap_.authorityDeadlineNs && clock_.steadyNs() >= bootstrap_.authorityDeadlineNs) {
            std::lock_guard lock(mutex_);
            expired_ = true;
            return;
        }
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    std::lock_guard lock(mutex_);
    failure_ = failure;
}

}  // namespace vexlor::xs
