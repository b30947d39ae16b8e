/*
 * Runs program audio capture on a thread of its own. The constructor checks the endpoint id and
 * consumer and starts Impl::run, which opens and checks the endpoint, starts the capture stream
 * and, for render loopback, a keeper stream it keeps filled with silence, then loops reading
 * packets. Each packet is checked for continuous position and time, copied, released, held until
 * the source clock reaches its time and handed to the consumer. The owner stops it through the
 * shared stop event; the thread stores any failure under stateMutex, where isRunning and
 * throwIfFailed read it.
 */
#include "audio/program_audio_capture.h"

#include <array>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "audio/sound_call.h"
#include "platform/failure.h"
#include "platform/realtime_priority.h"
#include "platform/thread_name.h"
#include "platform/wake_event.h"
#include "text/utf8.h"

namespace vexlor::xs {
namespace {

// 4,800 frames is 100 ms at 48 kHz, the largest buffer a stream or keeper may report.
constexpr std::uint32_t kMaxBufferFrames = 4'800;
// Bounds a packet's time after the source epoch; it also keeps the ×100 conversion to nanoseconds
// in readPacket far inside 64 bits.
constexpr std::uint64_t kMaxPacketAfterEpoch100ns = 6'048'010'000'000;
// 100 ms in 100-ns units: the oldest a packet time may be whenever it is checked.
constexpr std::uint64_t kMaxAge100ns = 1'000'000;
// Every wait ends within 100 ms, so a silent event cannot block the thread indefinitely.
constexpr std::int64_t kWaitBoundNs = 100 * kNsPerMs;

}  // namespace

struct ProgramAudioCapture::Impl {
    std::string endpointId;
    bool renderLoopback;
    std::uint64_t sourceEpoch100ns;
    Consumer consumer;
    const Clock& clock;
    const SoundServer& server;
    WakeEvent stopEvent{"Cannot allocate owned audio event."};
    std::thread thread;

    // Guards started, finished and failure, which the capture thread writes and the owner's
    // threads read.
    mutable std::mutex stateMutex;
    bool started = false;
    bool finished = false;
    std::exception_ptr failure;

    // Owned by the capture thread.
    std::unique_ptr<SoundCaptureStream> stream;
    std::unique_ptr<SoundKeeperStream> keeper;
    std::uint32_t bufferFrames = 0;
    std::uint64_t buffer100ns = 0;
    // Set by the capture thread only, when it sees the stop event while draining or holding a
    // packet.
    bool stopRequested = false;

    Impl(std::string id, bool loopback, std::uint64_t epoch, Consumer onPacket, const Clock& sourceClock,
         const SoundServer& soundServer)
        : endpointId(std::move(id)),
          renderLoopback(loopback),
          sourceEpoch100ns(epoch),
          consumer(std::move(onPacket)),
          clock(sourceClock),
          server(soundServer) {}

    void run() {
        nameCurrentThread("xs-audio");
        raiseCurrentThreadToAudioPriority();
        try {
            capture();
        } catch (...) {
            std::lock_guard lock(stateMutex);
            failure = std::current_exception();
        }
        // finished is set after failure is stored, in a later lock, and isRunning is false once
        // either is set.
        std::lock_guard lock(stateMutex);
        finished = true;
    }

    std::uint64_t sourceNow100ns() const {
        return sourceClock100ns(clock, "Cannot observe the program audio source clock.",
                                "Program audio source clock conversion exceeds its integer bound.");
    }

    void checkAgeAndHorizon(std::uint64_t time100ns) const {
        const std::uint64_t now = sourceNow100ns();
        if (time100ns > now) {
            // A future time may lead by up to the endpoint's buffer duration; a past one may lag
            // by up to 100 ms.
            if (time100ns - now > buffer100ns) {
                fail("Program audio source timestamp exceeds its endpoint buffer horizon; lead100ns=" +
                     std::to_string(time100ns - now) + ".");
            }
        } else if (now - time100ns > kMaxAge100ns) {
            fail("Program audio source timestamp exceeds 100 ms age; age100ns=" + std::to_string(now - time100ns) +
                 ".");
        }
    }

    void open() {
        const std::optional<SoundEndpointState> endpoint =
            soundCall("Cannot enumerate program audio endpoints", [&] { return server.describeEndpoint(endpointId); });
        if (!endpoint) {
            fail(withSoundCode("Selected program audio endpoint is unavailable", kSoundNoSuchEndpointCode));
        }
        if (!endpoint->active) {
            fail("Selected program audio endpoint is inactive.");
        }
        // A render endpoint has capture false, so loopback needs false and direct capture needs
        // true; equal values mean the wrong flow.
        if (endpoint->capture == renderLoopback) {
            fail("Selected program endpoint does not match its declared flow.");
        }
        if (!isProgramMixFormat(endpoint->format)) {
            fail("Selected program endpoint must provide stereo 48 kHz float32 without conversion.");
        }
        stream = soundCall("Cannot initialize selected program capture",
                           [&] { return server.openCaptureStream(endpointId, renderLoopback, clock); });
        bufferFrames = stream->bufferFrames();
        if (bufferFrames < 1 || bufferFrames > kMaxBufferFrames) {
            fail("Selected program capture buffer exceeds 100 ms.");
        }
        // Example: 480 frames give 480·10^7 / 48,000 = 100,000 units, 10 ms; multiplying first
        // keeps the result exact.
        buffer100ns = static_cast<std::uint64_t>(bufferFrames) * 10'000'000 / 48'000;
        if (renderLoopback) {
            keeper = soundCall("Cannot initialize selected loopback clock keeper",
                               [&] { return server.openKeeperStream(endpointId); });
            const std::uint32_t keeperFrames = keeper->bufferFrames();
            if (keeperFrames < 1 || keeperFrames > kMaxBufferFrames) {
                fail("Selected loopback clock buffer exceeds 100 ms.");
            }
        }
    }

    void serviceKeeper() {
        if (!keeper) return;
        const std::uint32_t padding =
            soundCall("Cannot observe selected loopback clock buffer", [&] { return keeper->paddingFrames(); });
        // Padding above the buffer size would wrap the unsigned free count below.
        if (padding > keeper->bufferFrames()) {
            fail("Selected loopback clock padding exceeds its bound.");
        }
        const std::uint32_t free = keeper->bufferFrames() - padding;
        if (free > 0) {
            // Every free frame is written as silence, so the keeper's buffer is full again after
            // each call.
            soundCall("Cannot release selected loopback clock samples", [&] { keeper->writeSilence(free); });
        }
    }

    void capture() {
        open();
        // start reports whether the stream is running; when it is not, the loop is skipped but
        // both streams are still stopped.
        const bool running =
            soundCall("Cannot start selected program audio capture", [&] { return stream->start(stopEvent); });
        try {
            if (keeper) {
                soundCall("Cannot start selected loopback source clock", [&] { keeper->start(); });
            }
            if (running) {
                {
                    std::lock_guard lock(stateMutex);
                    started = true;
                }
                captureLoop();
            }
        } catch (...) {
            // With a clean stop the capture failure is rethrown as is; otherwise it is nested
            // inside a new error so neither is lost.
            if (!stopStreams().has_value()) {
                throw;
            }
            std::throw_with_nested(std::runtime_error("Program capture failed and an owned endpoint Stop failed."));
        }
        // On the normal path a stop failure is the only failure, raised after both streams were
        // stopped.
        if (const std::optional<std::string> stopFailure = stopStreams()) {
            fail(*stopFailure);
        }
    }

    // Stops both streams before looking at either result; the first failure's sentence, if any.
    std::optional<std::string> stopStreams() {
        std::optional<int> captureCode;
        std::optional<int> keeperCode;
        try {
            stream->stop();
        } catch (const SoundCallError& error) {
            captureCode = error.code();
        }
        if (keeper) {
            try {
                keeper->stop();
            } catch (const SoundCallError& error) {
                keeperCode = error.code();
            }
        }
        // A capture stop failure is reported over a keeper one; both streams were already asked to
        // stop.
        if (captureCode) return withSoundCode("Cannot stop selected program audio capture", *captureCode);
        if (keeperCode) return withSoundCode("Cannot stop selected loopback source clock", *keeperCode);
        return std::nullopt;
    }

    void captureLoop() {
        bool firstPacket = true;
        std::uint64_t expectedPosition = 0;
        std::uint64_t previousTime100ns = 0;
        while (!stopRequested) {
            const WakeEvent* keeperEvent = keeper ? &keeper->keeperEvent() : nullptr;
            const std::array<const WakeEvent*, 3> events{&stopEvent, &stream->captureEvent(), keeperEvent};
            // The keeper event is in the set only when a keeper exists; index 0 is the stop event,
            // so 0 ends the loop.
            const int woken = clock.waitForAnyUntilSteadyNs(std::span(events.data(), keeper ? 3 : 2),
                                                            clock.steadyNs() + kWaitBoundNs);
            if (woken == 0) break;
            if (woken == kWaitFailed) fail("Owned program audio event wait failed.");
            // Events are consumed before the packets are drained, so a signal arriving during the
            // drain wakes the next wait.
            stream->captureEvent().consume();
            if (keeperEvent != nullptr) keeperEvent->consume();
            // Serviced on every wake, including a timeout, so the keeper's buffer is refilled at
            // least every 100 ms.
            serviceKeeper();
            std::uint32_t next =
                soundCall("Cannot observe program audio packet", [&] { return stream->nextPacketFrames(); });
            while (next != 0) {
                // The stop is checked between packets, so a long queue does not delay it.
                if (stopEvent.isSignalled()) {
                    stopRequested = true;
                    break;
                }
                serviceKeeper();
                CapturedProgramAudio record = readPacket(firstPacket, expectedPosition, previousTime100ns);
                firstPacket = false;
                // readPacket has just stored this packet's time in previousTime100ns.
                const std::uint64_t time100ns = previousTime100ns;
                if (!hold(time100ns)) {
                    // The packet is dropped: the consumer never sees audio after a stop.
                    stopRequested = true;
                    break;
                }
                // Checked again after the hold, whose wait may have aged the packet.
                checkAgeAndHorizon(time100ns);
                consumer(std::move(record));
                next =
                    soundCall("Cannot observe next program audio packet", [&] { return stream->nextPacketFrames(); });
            }
        }
    }

    // Reads, checks and copies one packet and releases it; the packet is released on every path.
    CapturedProgramAudio readPacket(bool firstPacket, std::uint64_t& expectedPosition,
                                    std::uint64_t& previousTime100ns) {
        const SoundCapturePacket packet =
            soundCall("Cannot read program audio packet", [&] { return stream->readPacket(); });
        bool released = false;
        const auto release = [&] {
            released = true;
            soundCall("Cannot release owned program audio packet", [&] { stream->releasePacket(packet.frameCount); });
        };
        try {
            const std::uint32_t frames = packet.frameCount;
            const std::uint64_t position = packet.devicePosition;
            const std::uint64_t time = packet.time100ns;
            // Every packet needs a bounded size, a time within range of the epoch, no position
            // overflow and no timestamp error; after the first, it must also follow on: no
            // discontinuity flag, position equal to the previous end (960 plus 480 frames expects
            // 1,440) and a strictly later time.
            const bool continuous =
                frames >= 1 && frames <= bufferFrames && frames <= kMaxBufferFrames && time >= sourceEpoch100ns &&
                time - sourceEpoch100ns <= kMaxPacketAfterEpoch100ns &&
                position <= std::numeric_limits<std::uint64_t>::max() - frames && !packet.timestampError &&
                (firstPacket || (!packet.discontinuity && position == expectedPosition && time > previousTime100ns));
            if (!continuous) {
                fail("Program audio source clock or sample position is discontinuous.");
            }
            checkAgeAndHorizon(time);
            // The time becomes nanoseconds after the epoch; samples start as zeros, two per frame,
            // so a silent packet stays silent.
            CapturedProgramAudio record{(time - sourceEpoch100ns) * 100, position, frames,
                                        std::vector<float>(static_cast<std::size_t>(frames) * 2, 0.0F)};
            if (!packet.silent) {
                if (packet.samples == nullptr) {
                    fail("Program audio packet has no samples.");
                }
                std::copy_n(packet.samples, record.samples.size(), record.samples.begin());
            }
            for (const float sample : record.samples) {
                if (!std::isfinite(sample)) {
                    fail("Program audio source contains a nonfinite sample.");
                }
            }
            // Checked once more after the copy and the finite check, which take time.
            checkAgeAndHorizon(time);
            // The expectations advance only once every check passed.
            expectedPosition = position + frames;
            previousTime100ns = time;
            // release marks itself first, so a release that fails is not attempted again in the
            // catch.
            release();
            return record;
        } catch (...) {
            // A failed release in the normal path was already attempted, so only earlier failures
            // release here.
            if (!released) {
                try {
                    stream->releasePacket(packet.frameCount);
                } catch (const SoundCallError&) {
                    // The first failure is the one the owner sees.
                }
            }
            throw;
        }
    }

    // Holds a packet until the source clock reaches its time; false when a stop came first.
    bool hold(std::uint64_t time100ns) {
        for (;;) {
            checkAgeAndHorizon(time100ns);
            const std::uint64_t now = sourceNow100ns();
            if (time100ns <= now) return true;
            const std::uint64_t lead = time100ns - now;
            // Keeps each hold within the 100 ms the inner wait window allows.
            if (lead > kMaxAge100ns) {
                fail("Audio source timer exceeds its 100 ms bound.");
            }
            // Render loopback must have a keeper and direct capture must not, since waits and
            // servicing rely on that pairing.
            if (renderLoopback != static_cast<bool>(keeper)) {
                fail("Owned audio clock service is incomplete.");
            }
            const std::int64_t startNs = clock.steadyNs();
            // lead is in 100-ns units, so ×100 gives the due time in nanoseconds on the steady
            // clock.
            const std::int64_t dueNs = startNs + static_cast<std::int64_t>(lead) * 100;
            const std::int64_t windowEndNs = startNs + kWaitBoundNs;
            for (;;) {
                const std::int64_t nowNs = clock.steadyNs();
                // Once due, the outer loop checks the source clock again, since it is a different
                // clock from the steady one.
                if (nowNs >= dueNs) break;
                if (windowEndNs - nowNs <= 0) {
                    fail("Owned audio source timer exceeded 100 ms.");
                }
                const WakeEvent* keeperEvent = keeper ? &keeper->keeperEvent() : nullptr;
                const std::array<const WakeEvent*, 2> events{&stopEvent, keeperEvent};
                const int woken = clock.waitForAnyUntilSteadyNs(std::span(events.data(), keeper ? 2 : 1),
                                                                std::min(dueNs, windowEndNs));
                // Index 0 is the stop event: the packet is dropped and the caller ends the loop.
                if (woken == 0) return false;
                // Index 1 exists only with a keeper, so keeperEvent is not null here.
                if (woken == 1) {
                    keeperEvent->consume();
                    serviceKeeper();
                } else if (woken != kWaitTimedOut) {
                    fail("Owned audio source timer wait failed or exceeded 100 ms.");
                }
            }
        }
    }
};

ProgramAudioCapture::ProgramAudioCapture(std::string endpointId, bool renderLoopback, std::uint64_t sourceEpoch100ns,
                                         Consumer consumer, const Clock& clock, const SoundServer& server) {
    auto impl = std::make_unique<Impl>(std::move(endpointId), renderLoopback, sourceEpoch100ns, std::move(consumer),
                                       clock, server);
    // The id must be text that converts to 1 to 2048 UTF-16 units and the consumer non-empty, both
    // checked before any thread starts.
    const std::optional<std::size_t> units = utf16LengthOfUtf8(impl->endpointId);
    if (!units || *units < 1 || *units > 2048 || !impl->consumer) {
        fail("An explicit program endpoint and packet consumer are required.");
    }
    // impl_ is set before the thread starts; the thread keeps a raw pointer, valid until the
    // destructor joins.
    impl_ = std::move(impl);
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

ProgramAudioCapture::~ProgramAudioCapture() {
    // The signal's result is ignored here, unlike in requestStop; the join keeps the thread from
    // outliving Impl.
    impl_->stopEvent.signal();
    if (impl_->thread.joinable()) {
        impl_->thread.join();
    }
}

void ProgramAudioCapture::requestStop() {
    if (!impl_->stopEvent.signal()) {
        fail("Cannot request owned program audio stop.");
    }
}

void ProgramAudioCapture::stop() {
    requestStop();
    if (impl_->thread.joinable()) {
        impl_->thread.join();
    }
    // Rethrows only after the join, when failure can no longer change.
    throwIfFailed();
}

void ProgramAudioCapture::throwIfFailed() const {
    std::lock_guard lock(impl_->stateMutex);
    if (impl_->failure) {
        std::rethrow_exception(impl_->failure);
    }
}

bool ProgramAudioCapture::isRunning() const {
    std::lock_guard lock(impl_->stateMutex);
    return impl_->started && !impl_->finished && !impl_->failure;
}

}  // namespace vexlor::xs
