/*
 * Plays admitted audio packets on one render endpoint from a dedicated thread running at audio
 * priority. Callers pass packets to admit, which checks them against the earlier packets, queues
 * them under the shared lock and signals the arrival event. The output thread first fills the
 * whole device buffer with queued PCM and then starts the device. After that it repeatedly
 * observes padding and clock, submits as many queued frames as fit, and waits on the stop, arrival
 * or render event. Once the device clock moves, each step is checked against a service deadline:
 * the output-clock time at which the PCM already submitted runs out. A failure is recorded once,
 * sets the stop flag and ends the thread, which stops and resets the stream; owners read it
 * through throwIfFailed, failures or state, and must call requestStop before join.
 */
#include "audio/program_audio_output.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "audio/sound_call.h"
#include "platform/failure.h"
#include "platform/inheriting_mutex.h"
#include "platform/realtime_priority.h"
#include "platform/thread_name.h"
#include "platform/wake_event.h"
#include "text/utf8.h"

namespace vexlor::xs {
namespace {

constexpr std::uint32_t maxFrames = 4'800;  // 100 ms at 48 kHz, the bound of the device buffer and the queue
constexpr std::uint64_t framesPerSecond = 48'000;
// Limit on the endpoint id, counted in UTF-16 units of its UTF-8 text.
constexpr std::size_t maxEndpointUnits = 2'048;
// Furthest ahead of construction the startup deadline may lie.
constexpr std::int64_t startupWindowNs = 6'000'000'000;
// After start, the device clock must advance within 100 ms, unless the startup deadline comes
// sooner.
constexpr std::int64_t startBoundNs = 100'000'000;
// PCM still queued more than 100 ms after its admission fails the output when a submission reaches
// it.
constexpr std::int64_t queueAgeNs = 100'000'000;
// Cap on a single wait, so the loop rechecks its deadlines and bounds at least every 20 ms.
constexpr std::int64_t longestWaitMs = 20;
// 1,000,000 units of 100 ns, i.e. 100 ms: an older clock reading cannot ground a service deadline.
constexpr std::uint64_t observationAge100ns = 1'000'000;

constexpr const char* clockObserveMessage = "Cannot observe the program audio output QPC.";
constexpr const char* clockBoundMessage = "Program output QPC conversion exceeds its integer bound.";
constexpr const char* eventMessage = "Cannot allocate owned program output event.";

// One admitted packet waiting for the device.
struct QueuedPcm {
    AvPacket packet;
    // Frames of the packet already copied to the device; the entry leaves the queue when this
    // reaches packet.frameCount.
    std::uint32_t consumedFrames = 0;
    // Steady-clock time of admission, compared with queueAgeNs when a submission draws from this
    // entry.
    std::int64_t admittedAtNs = 0;
};

// Output PCM is played as it arrived, so the sink must take float32 itself: integer PCM would be a
// lossy conversion on the way out, unlike on the way in.
bool isProgramOutputFormat(const SoundEndpointFormat& format) { return isProgramMixFormat(format) && format.float32; }

// Prints a sound-call result code as unsigned, so -1 prints as 4294967295.
std::string unsignedCode(int code) { return std::to_string(static_cast<std::uint32_t>(code)); }

}  // namespace

// Shared by the owner's calls and the output thread. Fields from queue down are guarded by lock,
// except stopRequested, which is atomic so it can be set without the lock.
struct ProgramAudioOutput::Impl {
    Impl(const SoundServer& server, const Clock& readClock) : soundServer(server), clock(readClock) {}

    const SoundServer& soundServer;
    const Clock& clock;
    std::string endpointId;
    // Steady-clock ns by which the device must have started, fixed at construction.
    std::int64_t startupDeadlineNs = 0;
    WakeEvent stopEvent{eventMessage};  // never consumed: once set, every later wait and test sees it
    // Signalled once per admitted packet and consumed by the output thread's wait.
    WakeEvent arrivalEvent{eventMessage};
    // Bound to the stream in body; a wake on it is consumed like an arrival.
    WakeEvent renderEvent{eventMessage};
    std::thread thread;
    std::unique_ptr<SoundPlaybackStream> stream;  // output thread only

    // Shared with the receiver's ordinary threads; one of them holding it must not keep the output waiting.
    mutable InheritingMutex lock;
    std::deque<QueuedPcm> queue;
    // The copy state() returns, and also the output thread's working counters: queued, submitted,
    // padding and device position.
    ProgramAudioOutputState shown;
    std::exception_ptr failure;
    // Kept apart from failure; throwIfFailedLocked reports failure first.
    std::exception_ptr cleanupFailure;
    // Code of the latest discard of a held buffer, reported by cleanup; it stays 0 while every
    // discard succeeds.
    int discardResult = 0;
    std::atomic<bool> stopRequested{false};
    bool threadFinished = false;
    // Set by the first admitted packet. From then on each packet must match its generation and
    // profile, start at expectedSamplePosition and carry a later capture time than
    // lastAdmittedCaptureTimeNs.
    bool streamAccepted = false;
    bool observed = false;
    std::array<std::uint8_t, 16> acceptedGeneration{};
    std::string acceptedProfile;
    std::uint64_t expectedSamplePosition = 0;
    std::uint64_t lastAdmittedCaptureTimeNs = 0;
    // Steady time at which the latest observation began, used for the observation age shown in a
    // deadline miss.
    std::int64_t lastObservationSteadyNs = 0;
    // Set when the device starts, to the earlier of the start time plus 100 ms and the startup
    // deadline.
    std::optional<std::int64_t> startBoundAtNs;
    // Output-clock time, in 100 ns units, at which the submitted PCM runs out. It is recomputed
    // from each fresh reading and extended by each submission.
    std::optional<std::uint64_t> serviceDeadline100ns;
    // Part of frames × 10,000,000 not yet turned into whole 100 ns units, always below 48,000.
    std::uint32_t coverageRemainder = 0;

    // Either sign counts, so a stop is seen whichever of the two a caller set first.
    bool stopObserved() const { return stopRequested.load() || stopEvent.isSignalled(); }

    // Current output-clock time in 100 ns units, the scale of every service deadline.
    std::uint64_t outputNow100ns() const { return sourceClock100ns(clock, clockObserveMessage, clockBoundMessage); }

    // Everything below named ...Locked runs with `lock` held.
    void recordFailureLocked(std::exception_ptr error) {
        // Only the first failure is kept; later ones are dropped.
        if (!failure) {
            failure = std::move(error);
        }
    }

    // Throws with all the shown counters, so a miss can be traced to the buffer level or to the
    // age of the clock reading.
    [[noreturn]] void failMissLocked(const char* phase, std::uint64_t deadline100ns, std::uint64_t now100ns) const {
        const std::uint64_t late100ns = now100ns >= deadline100ns ? now100ns - deadline100ns : 0;
        fail(std::string("Program output missed its buffered-PCM service deadline. phase=") + phase +
             "; submittedFrames=" + std::to_string(shown.submittedFrames) + "; paddingFrames=" +
             std::to_string(shown.paddingFrames) + "; queuedFrames=" + std::to_string(shown.queuedFrames) +
             "; devicePosition=" + std::to_string(shown.devicePosition) +
             "; deviceFrequency=" + std::to_string(shown.deviceFrequency) + "; late100ns=" + std::to_string(late100ns) +
             "; observationAgeNs=" + std::to_string(clock.steadyNs() - lastObservationSteadyNs) + ".");
    }

    void checkDeadlineLocked(const char* phase, std::uint64_t deadline100ns) const {
        const std::uint64_t now100ns = outputNow100ns();
        // Reaching the deadline exactly counts as a miss.
        if (now100ns >= deadline100ns) {
            failMissLocked(phase, deadline100ns, now100ns);
        }
    }

    // Until the device clock moves, the start bound is what must not pass.
    void checkStartBoundLocked() const {
        // There is nothing to bound before the device starts, and nothing once its clock has
        // moved.
        if (!shown.deviceStarted || shown.deviceClockAdvanced) {
            return;
        }
        if (startBoundAtNs && clock.steadyNs() < *startBoundAtNs) {
            return;
        }
        // When the startup deadline was the nearer of the two bounds, the miss is reported as the
        // startup-deadline exception rather than a generic failure.
        if (startBoundAtNs && *startBoundAtNs == startupDeadlineNs) {
            throw ProgramAudioStartupDeadlineExceeded(startupDeadlineNs);
        }
        fail("Program output device clock did not advance within its fixed 100 ms startup bound.");
    }

    // When the PCM already handed to the device runs out, on the output clock, by the freshest reading.
    // A software sink's clock can fall behind real time for a while (its server was not scheduled) and then
    // run on: what is left to play lasts longer, not shorter, so an earlier reading's deadline would fail an
    // output that still holds tens of milliseconds. A device that stops taking PCM altogether fills the
    // queue instead, which fails on its own bounds.
    std::uint64_t serviceDeadlineLocked() {
        // Needs an exact reading from a clock that has advanced, and a nonzero frequency to divide
        // by.
        if (!observed || !shown.deviceClockAdvanced || !shown.positionExact || shown.deviceFrequency == 0) {
            fail("Program output cannot confirm its device-clock service deadline.");
        }
        // Seconds submitted minus seconds played. For example, 9,600 frames at 48 kHz is 0.2 s,
        // and position 48,000 at frequency 480,000 is 0.1 s, so leadNs is 100,000,000.
        const double leadNs = (static_cast<double>(shown.submittedFrames) / static_cast<double>(framesPerSecond) -
                               static_cast<double>(shown.devicePosition) / static_cast<double>(shown.deviceFrequency)) *
                              1'000'000'000.0;
        // Less than 1 ns left, or more than a second, is refused as a bound.
        if (!std::isfinite(leadNs) || leadNs < 1.0 || leadNs > 1'000'000'000.0) {
            fail("Program output real PCM no longer bounds its device-clock service deadline. submittedFrames=" +
                 std::to_string(shown.submittedFrames) + "; devicePosition=" + std::to_string(shown.devicePosition) +
                 "; deviceFrequency=" + std::to_string(shown.deviceFrequency) + ".");
        }
        // 100,000,000 ns gives 1,000,000 units; truncation can only move the deadline earlier.
        const auto lead100ns = static_cast<std::uint64_t>(leadNs / 100.0);
        const std::uint64_t now100ns = outputNow100ns();
        const std::uint64_t observed100ns = shown.observationTime100ns;
        // The reading must be nonzero, not later than now, at most 100 ms old, and must not
        // overflow when the lead is added.
        if (lead100ns == 0 || observed100ns == 0 ||
            observed100ns > std::numeric_limits<std::uint64_t>::max() - lead100ns || observed100ns > now100ns ||
            now100ns - observed100ns > observationAge100ns) {
            fail("Program output device-clock coverage is outside its QPC bound.");
        }
        // The deadline counts from when the reading was taken, not from now, so a late observation
        // does not lengthen it.
        serviceDeadline100ns = observed100ns + lead100ns;
        return *serviceDeadline100ns;
    }

    // Releases the held buffer with zero frames. With a message, a failed discard throws; with
    // nullptr, its code is only kept for cleanup.
    void discardLocked(const char* failureMessage) {
        try {
            stream->releaseBuffer(0);
            discardResult = 0;
        } catch (const SoundCallError& error) {
            discardResult = error.code();
            if (failureMessage != nullptr) {
                fail(withSoundCode(failureMessage, error.code()));
            }
        }
    }

    void observe() {
        // Read before the device calls, so the recorded age errs toward older.
        const std::int64_t startedNs = clock.steadyNs();
        {
            std::lock_guard guard(lock);
            // Bounds are checked before the device calls as well, so a passed bound fails without
            // waiting for them.
            if (stopObserved()) {
                return;
            }
            checkStartBoundLocked();
            if (serviceDeadline100ns) {
                checkDeadlineLocked("before-observation", *serviceDeadline100ns);
            }
        }
        // The device is queried without the lock, so admissions never wait for these calls.
        const std::uint32_t padding =
            soundCall("Cannot observe owned program output padding", [&] { return stream->paddingFrames(); });
        const SoundPlaybackClock reading =
            soundCall("Cannot observe owned program output clock", [&] { return stream->clockPosition(); });
        // Converted to the same 100 ns output clock that outputNow100ns uses.
        const std::uint64_t reading100ns = sourceClockFromCount100ns(reading.observedSourceCount, kSourceClockFrequency,
                                                                     clockObserveMessage, clockBoundMessage);

        std::lock_guard guard(lock);
        // A stop that arrived during the device calls drops the reading.
        if (stopObserved()) {
            return;
        }
        checkStartBoundLocked();
        // Padding above capacity fails, and so does a position or time behind the previous
        // reading.
        if (padding > shown.bufferFrames || (observed && (reading.positionFrames < shown.devicePosition ||
                                                          reading100ns < shown.observationTime100ns))) {
            fail("Owned program output padding or clock regressed.");
        }
        shown.paddingFrames = padding;
        shown.devicePosition = reading.positionFrames;
        // Counts readings after start that found the device buffer empty; the count is only
        // reported.
        if (shown.deviceStarted && padding == 0) {
            if (shown.emptyObservations == std::numeric_limits<std::uint64_t>::max()) {
                fail("Program output observation count overflow.");
            }
            ++shown.emptyObservations;
        }
        shown.observationTime100ns = reading100ns;
        shown.positionExact = reading.exact;
        lastObservationSteadyNs = startedNs;
        observed = true;
        // The clock counts as advancing at the first exact nonzero position. The first service
        // deadline is computed at once, which also validates it.
        if (!shown.deviceClockAdvanced && reading.exact && reading.positionFrames != 0) {
            shown.deviceClockAdvanced = true;
            serviceDeadlineLocked();
        }
    }

    // Hands frameCount queued frames to the device in one buffer. The lock is held throughout, so an
    // admission waits for it; a stop seen while the buffer is held discards it and leaves the queue as it was.
    void submit(std::uint32_t frameCount) {
        std::lock_guard guard(lock);
        if (stopObserved()) {
            return;
        }
        // Asking for more than is queued, or overflowing the submitted count, fails before any
        // device call.
        if (frameCount > shown.queuedFrames ||
            shown.submittedFrames > std::numeric_limits<std::uint64_t>::max() - frameCount) {
            fail("Owned program output cannot account for requested PCM.");
        }
        checkStartBoundLocked();
        std::optional<std::uint64_t> deadline100ns;
        // Before the clock moves there is no deadline; the start bound covers that phase.
        if (shown.deviceClockAdvanced) {
            deadline100ns = serviceDeadlineLocked();
            checkDeadlineLocked("before-submission", *deadline100ns);
        }

        const std::int64_t nowNs = clock.steadyNs();
        std::uint64_t supplied = 0;
        // Walks only the entries this buffer will draw from, and fails if any of them was admitted
        // more than 100 ms ago.
        for (const QueuedPcm& queued : queue) {
            if (supplied >= frameCount) {
                break;
            }
            if (nowNs - queued.admittedAtNs > queueAgeNs) {
                fail("Owned program output PCM exceeded 100 ms local queue age.");
            }
            supplied += queued.packet.frameCount - queued.consumedFrames;
        }
        if (supplied < frameCount) {
            fail("Owned program output PCM queue is inconsistent.");
        }
        // The bounds are rechecked before each device call, always against the same deadline.
        checkStartBoundLocked();
        if (deadline100ns) {
            checkDeadlineLocked("before-buffer", *deadline100ns);
        }

        float* const buffer =
            soundCall("Cannot acquire owned program output buffer", [&] { return stream->getBuffer(frameCount); });
        if (buffer == nullptr) {
            discardLocked("Cannot discard incomplete owned program output buffer");
            fail("Owned program output buffer is absent.");
        }
        // 8 bytes per frame: two float32 samples, left and right.
        auto* target = reinterpret_cast<std::uint8_t*>(buffer);
        std::uint32_t copied = 0;
        // Copies across packet boundaries from each entry's consumed offset. The queue is not
        // changed yet, so a discard leaves it whole.
        for (auto queued = queue.begin(); copied < frameCount; ++queued) {
            const std::uint32_t frames =
                std::min(frameCount - copied, queued->packet.frameCount - queued->consumedFrames);
            std::memcpy(target + std::size_t{copied} * 8,
                        queued->packet.payload.data() + std::size_t{queued->consumedFrames} * 8,
                        std::size_t{frames} * 8);
            copied += frames;
        }
        // Catches a stop set without the lock while the copy ran.
        if (stopObserved()) {
            discardLocked("Cannot discard revoked owned program output buffer");
            return;
        }
        // If a bound passed during the copy, the failure is recorded and the stop set before the
        // zero-frame discard. A discard error then goes only to cleanup, and the original error is
        // rethrown.
        try {
            checkStartBoundLocked();
            if (deadline100ns) {
                checkDeadlineLocked("before-release", *deadline100ns);
            }
        } catch (...) {
            recordFailureLocked(std::current_exception());
            stopRequested = true;
            discardLocked(nullptr);
            throw;
        }
        // Frames leave the queue only after the device has taken them.
        soundCall("Cannot submit owned program output PCM", [&] { stream->releaseBuffer(frameCount); });

        // Advances the queue by exactly the copied frames. For example, a 300-frame packet at
        // position 1,000 with 200 frames consumed gives a 100-frame last chunk, offset 200 and end
        // position 1,300.
        std::uint32_t consumed = 0;
        while (consumed < frameCount) {
            QueuedPcm& front = queue.front();
            const std::uint32_t chunk = std::min(frameCount - consumed, front.packet.frameCount - front.consumedFrames);
            shown.lastChunkCaptureTimeNs = front.packet.captureTimeNs;
            shown.lastChunkPacketPosition = front.packet.samplePosition;
            shown.lastChunkOffset = front.consumedFrames;
            shown.lastChunkFrames = chunk;
            shown.lastChunkSubmittedIndex = shown.submittedFrames + consumed;
            shown.lastChunkEndPosition = front.packet.samplePosition + front.consumedFrames + chunk;
            front.consumedFrames += chunk;
            consumed += chunk;
            if (front.consumedFrames == front.packet.frameCount) {
                queue.pop_front();
            }
        }
        shown.queuedFrames -= frameCount;
        shown.submittedFrames += frameCount;

        if (deadline100ns) {
            // Whole 100-ns units of the new PCM; the fraction left over is carried to the next submission.
            const std::uint64_t scaled = std::uint64_t{frameCount} * 10'000'000 + coverageRemainder;
            // For example, 480 frames add 4,800,000,000 / 48,000 = 100,000 units (10 ms) with no
            // remainder; 7 frames add 1,458 units and carry 16,000.
            const std::uint64_t added100ns = scaled / framesPerSecond;
            if (*serviceDeadline100ns > std::numeric_limits<std::uint64_t>::max() - added100ns) {
                fail("Program output real-PCM coverage exceeds its QPC bound.");
            }
            *serviceDeadline100ns += added100ns;
            coverageRemainder = static_cast<std::uint32_t>(scaled % framesPerSecond);
        }
        // Checked after the release too, so a submission that ran past the deadline fails now
        // rather than at the next observation.
        checkStartBoundLocked();
        if (deadline100ns) {
            checkDeadlineLocked("after-submission", *deadline100ns);
        }
    }

    // Waits at most waitMs. Index 0 (stop) is never consumed, so a set stop keeps every later wait
    // from blocking. A stop or timeout returns normally, and the caller's stop check decides what
    // follows.
    void waitForWork(std::int64_t waitMs) {
        const WakeEvent* const events[] = {&stopEvent, &arrivalEvent, &renderEvent};
        const int woken = clock.waitForAnyUntilSteadyNs(events, clock.steadyNs() + waitMs * kNsPerMs);
        if (woken == 1) {
            arrivalEvent.consume();
        } else if (woken == 2) {
            renderEvent.consume();
        } else if (woken != 0 && woken != kWaitTimedOut) {
            fail("Owned program output event wait failed.");
        }
    }

    // Before the device starts, each pass waits until a full buffer is queued. After that, each
    // pass observes, tops up the buffer and waits until close to the deadline. Returns on stop;
    // failures leave as exceptions.
    void serviceLoop() {
        for (;;) {
            if (stopObserved()) {
                return;
            }
            bool started = false;
            std::uint32_t bufferFrames = 0;
            std::uint32_t queuedFrames = 0;
            {
                // A snapshot only; submit rechecks the counts under the lock.
                std::lock_guard guard(lock);
                started = shown.deviceStarted;
                bufferFrames = shown.bufferFrames;
                queuedFrames = shown.queuedFrames;
            }

            if (!started) {
                if (clock.steadyNs() >= startupDeadlineNs) {
                    throw ProgramAudioStartupDeadlineExceeded(startupDeadlineNs);
                }
                // For example, with a 4,800-frame buffer the device does not start until 4,800
                // frames are queued.
                if (queuedFrames < bufferFrames) {
                    waitForWork(longestWaitMs);
                    continue;
                }
                // The device starts from a buffer that is all real PCM.
                submit(bufferFrames);
                // Filling the buffer takes time, so the startup deadline is checked again before
                // the start call.
                if (clock.steadyNs() >= startupDeadlineNs) {
                    throw ProgramAudioStartupDeadlineExceeded(startupDeadlineNs);
                }
                if (stopObserved()) {
                    return;
                }
                // Taken before the start call, so the 100 ms bound counts from just before the
                // device was asked to start.
                const std::int64_t startNs = clock.steadyNs();
                soundCall("Cannot start selected program output", [&] { stream->start(); });
                {
                    std::lock_guard guard(lock);
                    shown.deviceStarted = true;
                    startBoundAtNs = std::min(startNs + startBoundNs, startupDeadlineNs);
                    checkStartBoundLocked();
                }
                observe();
                continue;
            }

            observe();
            if (stopObserved()) {
                return;
            }
            std::uint32_t paddingFrames = 0;
            {
                std::lock_guard guard(lock);
                if (stopObserved()) {
                    return;
                }
                paddingFrames = shown.paddingFrames;
                queuedFrames = shown.queuedFrames;
                if (shown.deviceClockAdvanced) {
                    checkDeadlineLocked("after-observation", serviceDeadlineLocked());
                }
            }
            // Free space is capacity minus padding. For example, a 4,800-frame buffer with 3,000
            // padding and 1,000 queued submits 1,000.
            const std::uint32_t frames = std::min(bufferFrames - paddingFrames, queuedFrames);
            if (frames > 0) {
                submit(frames);
            }
            if (stopObserved()) {
                return;
            }
            std::int64_t waitMs = 0;
            {
                std::lock_guard guard(lock);
                if (stopObserved()) {
                    return;
                }
                checkStartBoundLocked();
                if (shown.deviceClockAdvanced) {
                    // Turns the time left into whole ms, capped at 20. For example, 25,000 units
                    // left (2.5 ms) give a 2 ms wait.
                    const std::uint64_t deadline100ns = serviceDeadlineLocked();
                    const std::uint64_t now100ns = outputNow100ns();
                    if (now100ns >= deadline100ns) {
                        failMissLocked("before-wait", deadline100ns, now100ns);
                    }
                    // Wakes up to a millisecond early, never late.
                    waitMs = static_cast<std::int64_t>(
                        std::min<std::uint64_t>((deadline100ns - now100ns) / 10'000, longestWaitMs));
                } else {
                    // Before the clock moves, waits no later than the start bound, in whole ms and
                    // never negative.
                    waitMs =
                        std::clamp<std::int64_t>((*startBoundAtNs - clock.steadyNs()) / kNsPerMs, 0, longestWaitMs);
                }
            }
            waitForWork(waitMs);
        }
    }

    // Stop and reset are both attempted even if one fails. Any nonzero code, including one from an
    // earlier discard, becomes cleanupFailure and leaves the queue for run to clear.
    void cleanup(bool serviceFailed) {
        int stopResult = 0;
        int resetResult = 0;
        try {
            stream->stop();
        } catch (const SoundCallError& error) {
            stopResult = error.code();
        }
        try {
            stream->reset();
        } catch (const SoundCallError& error) {
            resetResult = error.code();
        }
        std::lock_guard guard(lock);
        if (discardResult != 0 || stopResult != 0 || resetResult != 0) {
            cleanupFailure = std::make_exception_ptr(
                std::runtime_error("Owned program output cleanup failed: Discard=" + unsignedCode(discardResult) +
                                   "; Stop=" + unsignedCode(stopResult) + "; Reset=" + unsignedCode(resetResult) +
                                   (serviceFailed ? "; prior-output-failure=true." : ".")));
            return;
        }
        queue.clear();
        shown.paddingFrames = 0;
        shown.queuedFrames = 0;
        shown.stoppedCleanly = true;
    }

    // Before opening a stream, the endpoint must exist, be active, render rather than capture, and
    // take stereo 48 kHz float32. Exceptions before the stream opens skip cleanup and go straight
    // to run.
    void body() {
        const std::optional<SoundEndpointState> endpoint = soundCall(
            "Cannot enumerate program output endpoints", [&] { return soundServer.describeEndpoint(endpointId); });
        if (!endpoint) {
            fail(withSoundCode("Selected program render endpoint is unavailable", kSoundNoSuchEndpointCode));
        }
        if (!endpoint->active) {
            fail("Selected program render endpoint is inactive.");
        }
        if (endpoint->capture) {
            fail("Selected program output endpoint is not a render endpoint.");
        }
        if (!isProgramOutputFormat(endpoint->format)) {
            fail("Selected program output requires stereo 48 kHz float32 without conversion.");
        }
        stream = soundCall("Cannot initialize selected program output",
                           [&] { return soundServer.openPlaybackStream(endpointId, clock); });

        // Once the stream is open, any failure is recorded under the lock and the stop set, and
        // cleanup runs afterwards in every case.
        bool serviceFailed = false;
        try {
            soundCall("Cannot bind owned program output event", [&] { stream->bindRenderEvent(renderEvent); });
            const std::uint32_t bufferFrames =
                soundCall("Cannot read selected program output capacity", [&] { return stream->bufferFrames(); });
            // At most 4,800 frames, i.e. 100 ms.
            if (bufferFrames < 1 || bufferFrames > maxFrames) {
                fail("Selected program output buffer exceeds 100 ms.");
            }
            const std::uint64_t frequency = soundCall("Cannot observe selected program output clock frequency",
                                                      [&] { return stream->clockFrequency(); });
            if (frequency == 0) {
                fail("Selected program output clock frequency is zero.");
            }
            {
                std::lock_guard guard(lock);
                shown.opened = true;
                shown.bufferFrames = bufferFrames;
                shown.deviceFrequency = frequency;
            }
            serviceLoop();
        } catch (...) {
            std::lock_guard guard(lock);
            recordFailureLocked(std::current_exception());
            stopRequested = true;
            serviceFailed = true;
        }
        cleanup(serviceFailed);
    }

    // Owns the whole life of the stream on this thread.
    void run() {
        nameCurrentThread("xs-audio-out");
        // The deadlines are a few milliseconds wide; an ordinary thread can wait longer than that for a core.
        raiseCurrentThreadToAudioPriority();
        try {
            body();
        } catch (...) {
            std::lock_guard guard(lock);
            // Catches failures from before the stream opened. When cleanupFailure is set, no
            // second failure is recorded.
            if (!cleanupFailure) {
                recordFailureLocked(std::current_exception());
            }
        }
        // The stream is released on the output thread, before threadFinished is set under the
        // lock.
        stream.reset();
        std::lock_guard guard(lock);
        queue.clear();
        shown.queuedFrames = 0;
        threadFinished = true;
    }

    // The service failure takes precedence over the cleanup one.
    void throwIfFailedLocked() const {
        if (failure) {
            std::rethrow_exception(failure);
        }
        if (cleanupFailure) {
            std::rethrow_exception(cleanupFailure);
        }
    }

    // Checks in order: an earlier failure, a finished or stopping output, the startup deadline,
    // continuity, then queue space. The packet is queued only if all of them pass.
    void admitLocked(QueuedPcm queued) {
        const AvPacket& packet = queued.packet;
        throwIfFailedLocked();
        if (threadFinished || stopObserved()) {
            throw ProgramAudioOutputCancelled();
        }
        if (!shown.deviceStarted && clock.steadyNs() >= startupDeadlineNs) {
            throw ProgramAudioStartupDeadlineExceeded(startupDeadlineNs);
        }
        // For example, after a 480-frame packet at position 9,600, the next one must start at
        // 10,080 and carry a later capture time.
        if (streamAccepted &&
            (packet.sourceGeneration != acceptedGeneration || packet.profileId != acceptedProfile ||
             packet.samplePosition != expectedSamplePosition || packet.captureTimeNs <= lastAdmittedCaptureTimeNs)) {
            fail("Program output source generation, position or timestamp changed.");
        }
        // Written as a subtraction so it cannot overflow; with 4,500 frames queued, at most 300
        // more fit.
        if (packet.frameCount > maxFrames - shown.queuedFrames) {
            fail("Program output PCM queue exceeds 100 ms.");
        }
        queued.admittedAtNs = clock.steadyNs();
        if (!streamAccepted) {
            acceptedGeneration = packet.sourceGeneration;
            acceptedProfile = packet.profileId;
            shown.firstCaptureTimeNs = packet.captureTimeNs;
            shown.firstSamplePosition = packet.samplePosition;
        }
        shown.queuedFrames += packet.frameCount;
        expectedSamplePosition = packet.samplePosition + packet.frameCount;
        lastAdmittedCaptureTimeNs = packet.captureTimeNs;
        streamAccepted = true;
        queue.push_back(std::move(queued));
        // If the wake cannot be signalled, the output is stopped as well as failed, although the
        // packet is already queued.
        if (!arrivalEvent.signal()) {
            stopRequested = true;
            stopEvent.signal();
            fail("Cannot signal owned program PCM arrival.");
        }
    }

    // Audio the output cannot accept ends it: the failure is kept (unless one is already) and the
    // output stops.
    void revoke(const std::exception_ptr& error) {
        {
            std::lock_guard guard(lock);
            if (error != cleanupFailure) {
                recordFailureLocked(error);
            }
            stopRequested = true;
        }
        // The stop event wakes the output thread, whose next stop check ends it.
        if (!stopEvent.signal()) {
            fail("Cannot signal owned program output revocation after rejected PCM.");
        }
    }
};

// Validates the id and the deadline before the thread starts, so a rejected output never opens a
// device.
ProgramAudioOutput::ProgramAudioOutput(std::string endpointId, std::int64_t startupDeadlineNs,
                                       const SoundServer& soundServer, const Clock& clock)
    : impl_(std::make_shared<Impl>(soundServer, clock)) {
    // The id must be valid UTF-8 of 1 to 2,048 UTF-16 units, with no embedded NUL.
    const std::optional<std::size_t> units = utf16LengthOfUtf8(endpointId);
    if (!units || *units < 1 || *units > maxEndpointUnits || endpointId.find('\0') != std::string::npos) {
        fail("An explicit bounded program render endpoint is required.");
    }
    const std::int64_t nowNs = clock.steadyNs();
    // A deadline more than six seconds ahead is refused; one already passed throws the startup
    // exception.
    if (startupDeadlineNs > nowNs && startupDeadlineNs - nowNs > startupWindowNs) {
        fail("Program output requires a fixed startup deadline within six seconds.");
    }
    if (startupDeadlineNs <= nowNs) {
        throw ProgramAudioStartupDeadlineExceeded(startupDeadlineNs);
    }
    impl_->endpointId = std::move(endpointId);
    impl_->startupDeadlineNs = startupDeadlineNs;
    // The thread holds a raw pointer; the destructor joins it before impl_ is destroyed.
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

// Stops and joins in every case, and ignores a failed signal, unlike requestStop.
ProgramAudioOutput::~ProgramAudioOutput() {
    impl_->stopRequested = true;
    impl_->stopEvent.signal();
    if (impl_->thread.joinable()) {
        impl_->thread.join();
    }
}

// Checks the packet outside the lock. Cancellation of a stopped output passes through untouched;
// any other rejection revokes the output before being rethrown.
void ProgramAudioOutput::admit(const AvPacket& packet) {
    try {
        validateAvPacket(packet);
        // Capture and presentation times must be equal, i.e. the audio is still on the source
        // clock.
        if (packet.mediaKind != avMediaAudio || packet.captureTimeNs != packet.presentationTimeNs) {
            fail("Program output requires unchanged source-clock audio.");
        }
        // The copy is made before the lock, so the output thread never waits for it.
        QueuedPcm queued{packet, 0, 0};
        std::lock_guard guard(impl_->lock);
        impl_->admitLocked(std::move(queued));
    } catch (const ProgramAudioOutputCancelled&) {
        throw;
    } catch (...) {
        impl_->revoke(std::current_exception());
        throw;
    }
}

void ProgramAudioOutput::requestStop() {
    // Set without waiting for the lock, so that a submission in progress sees it and discards its buffer.
    impl_->stopRequested = true;
    if (!impl_->stopEvent.signal()) {
        fail("Cannot request owned program output stop.");
    }
}

// Refuses to join before a stop is requested, since the thread otherwise runs until it stops or
// fails.
void ProgramAudioOutput::join() {
    if (!impl_->stopRequested) {
        fail("Program output stop must be dispatched before joining.");
    }
    if (impl_->thread.joinable()) {
        impl_->thread.join();
    }
}

// False before the stream opens, after the thread ends, once a stop is requested, or after any
// failure.
bool ProgramAudioOutput::isRunning() const {
    std::lock_guard guard(impl_->lock);
    return impl_->shown.opened && !impl_->threadFinished && !impl_->stopRequested && !impl_->failure;
}

void ProgramAudioOutput::throwIfFailed() const {
    std::lock_guard guard(impl_->lock);
    impl_->throwIfFailedLocked();
}

// Returns both exceptions without throwing them, unlike state.
ProgramAudioOutput::Failures ProgramAudioOutput::failures() const {
    std::lock_guard guard(impl_->lock);
    return {impl_->failure, impl_->cleanupFailure};
}

// Throws a recorded failure instead of returning. Otherwise it returns a copy taken under the
// lock.
ProgramAudioOutputState ProgramAudioOutput::state() const {
    std::lock_guard guard(impl_->lock);
    impl_->throwIfFailedLocked();
    return impl_->shown;
}

}  // namespace vexlor::xs
