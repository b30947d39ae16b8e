#include "platform/linux/pulse_playback_stream.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/clock.h"
#include "platform/realtime_priority.h"
#include "platform/wake_event.h"

namespace vexlor::xs {
namespace {

constexpr std::uint32_t frameBytes = 8;
constexpr std::uint32_t framesPerSecond = 48'000;
// 40 ms written ahead of the device: the receiver holds each picture for as long as its audio waits
// here, so this stays well under its 100 ms bound, and it leaves the service thread about 30 ms of slack
// against being scheduled late on a loaded machine.
constexpr std::uint32_t streamBufferFrames = 1'920;
// The server asks for more whenever 10 ms of room has freed up.
constexpr std::uint32_t requestFrames = 480;
constexpr auto connectLimit = std::chrono::seconds(5);
constexpr auto commandLimit = std::chrono::seconds(1);
// A timing update normally answers within a fraction of a millisecond; past this the last one is used.
constexpr auto timingAnswerLimit = std::chrono::milliseconds(5);
// The server reads the stream's position at some moment between our request and its answer, and the
// request's own moment is the date we give it. An answer that took longer than this says too little about
// when the position was read to date the device clock with it; it still tells how much is left to play.
constexpr std::uint64_t timingRoundTripLimitNs = 1'000'000;

// Every libpulse call outside its own callbacks is made holding the event thread's lock.
class MainloopLock {
public:
    explicit MainloopLock(pa_threaded_mainloop* mainloop) : mainloop_(mainloop) {
        pa_threaded_mainloop_lock(mainloop_);
    }
    ~MainloopLock() { pa_threaded_mainloop_unlock(mainloop_); }
    MainloopLock(const MainloopLock&) = delete;
    MainloopLock& operator=(const MainloopLock&) = delete;

private:
    pa_threaded_mainloop* mainloop_;
};

// One answered timing update, as it was when it arrived.
struct TimingUpdate {
    std::uint64_t answer = 0;  // answers arrive in the order they were asked for, numbered from 1
    std::int64_t readIndexBytes = 0;
    std::uint64_t sinkLatencyUs = 0;
    std::uint64_t requestCount = 0;  // the source counter when it was asked for
};

class PulsePlaybackStream final : public SoundPlaybackStream {
public:
    PulsePlaybackStream(const std::string& sinkName, const Clock& clock) : clock_(clock) {
        try {
            connect(sinkName);
        } catch (...) {
            close();
            throw;
        }
    }
    ~PulsePlaybackStream() override { close(); }
    PulsePlaybackStream(const PulsePlaybackStream&) = delete;
    PulsePlaybackStream& operator=(const PulsePlaybackStream&) = delete;

    void bindRenderEvent(const WakeEvent& renderEvent) override {
        MainloopLock held(mainloop_);
        renderEvent_ = &renderEvent;
    }

    std::uint32_t bufferFrames() override { return streamBufferFrames; }
    std::uint64_t clockFrequency() override { return framesPerSecond; }

    std::uint32_t paddingFrames() override {
        refreshTiming();
        TimingUpdate latest;
        TimingUpdate dated;
        {
            std::lock_guard signalled(signalMutex_);
            latest = latest_;
            dated = latestDated_;
        }
        reading_ = readingOf(dated);
        const std::uint64_t position = positionOf(latest);
        const std::uint64_t padding = written_ > position ? written_ - position : 0;
        return padding > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                                   : static_cast<std::uint32_t>(padding);
    }

    SoundPlaybackClock clockPosition() override { return reading_; }

    float* getBuffer(std::uint32_t frameCount) override {
        throwIfFailed();
        const std::size_t wanted = std::size_t{frameCount} * frameBytes;
        MainloopLock held(mainloop_);
        void* data = nullptr;
        std::size_t granted = wanted;
        if (pa_stream_begin_write(stream_, &data, &granted) < 0) {
            throw SoundCallError(pa_context_errno(context_));
        }
        // The samples go straight into the connection's shared memory, which the server reads without a
        // further copy; when it offers less than asked, they go through a buffer of ours instead.
        if (granted >= wanted) {
            held_ = static_cast<float*>(data);
            heldFromServer_ = true;
        } else {
            pa_stream_cancel_write(stream_);
            staging_.resize(std::size_t{frameCount} * 2);
            held_ = staging_.data();
            heldFromServer_ = false;
        }
        return held_;
    }

    void releaseBuffer(std::uint32_t frameCount) override {
        MainloopLock held(mainloop_);
        float* const data = held_;
        const bool fromServer = heldFromServer_;
        held_ = nullptr;
        heldFromServer_ = false;
        if (frameCount == 0) {
            if (fromServer && pa_stream_cancel_write(stream_) < 0) {
                throw SoundCallError(pa_context_errno(context_));
            }
            return;
        }
        if (data == nullptr ||
            pa_stream_write(stream_, data, std::size_t{frameCount} * frameBytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
            throw SoundCallError(data == nullptr ? PA_ERR_BADSTATE : pa_context_errno(context_));
        }
        written_ += frameCount;
    }

    void start() override {
        command([this](pa_stream_success_cb_t done, void* self) {
            // Timing asked for from here on is answered after the server has uncorked the stream.
            std::lock_guard signalled(signalMutex_);
            timingRequestedAtStart_ = timingRequested_;
            started_ = true;
            return pa_stream_cork(stream_, 0, done, self);
        });
    }

    void stop() override {
        command([this](pa_stream_success_cb_t done, void* self) { return pa_stream_cork(stream_, 1, done, self); });
    }

    void reset() override {
        command([this](pa_stream_success_cb_t done, void* self) { return pa_stream_flush(stream_, done, self); });
    }

private:
    void connect(const std::string& sinkName) {
        mainloop_ = pa_threaded_mainloop_new();
        if (mainloop_ == nullptr) {
            throw SoundCallError(PA_ERR_INTERNAL);
        }
        {
            MainloopLock held(mainloop_);
            context_ = pa_context_new(pa_threaded_mainloop_get_api(mainloop_), "orvane-xs-worker");
            if (context_ == nullptr) {
                throw SoundCallError(PA_ERR_INTERNAL);
            }
            pa_context_set_state_callback(context_, &PulsePlaybackStream::onContextState, this);
            if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
                throw SoundCallError(pa_context_errno(context_));
            }
        }
        if (pa_threaded_mainloop_start(mainloop_) < 0) {
            throw SoundCallError(PA_ERR_INTERNAL);
        }
        // The event thread carries every write and timing answer: it must not wait behind ordinary work.
        pa_threaded_mainloop_once_unlocked(
            mainloop_, [](pa_threaded_mainloop*, void*) { raiseCurrentThreadToAudioPriority(); }, nullptr);
        if (!waitFor([this] { return contextReady_ || failureCode_ != 0; }, connectLimit)) {
            throw SoundCallError(PA_ERR_TIMEOUT);
        }
        throwIfFailed();

        {
            MainloopLock held(mainloop_);
            const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, framesPerSecond, 2};
            pa_channel_map map;
            pa_channel_map_init_stereo(&map);
            stream_ = pa_stream_new(context_, "program output", &spec, &map);
            if (stream_ == nullptr) {
                throw SoundCallError(pa_context_errno(context_));
            }
            pa_stream_set_state_callback(stream_, &PulsePlaybackStream::onStreamState, this);
            pa_stream_set_write_callback(stream_, &PulsePlaybackStream::onWritable, this);
            pa_stream_set_underflow_callback(stream_, &PulsePlaybackStream::onUnderflow, this);
            // The target length is the whole way to the device (stream buffer and sink latency together).
            // The server's own prebuffering stays: a stream that runs dry pauses, and its clock with it,
            // rather than reading on through silence and dropping the PCM that arrives late.
            pa_buffer_attr attributes{};
            attributes.maxlength = std::numeric_limits<std::uint32_t>::max();
            attributes.tlength = streamBufferFrames * frameBytes;
            attributes.prebuf = std::numeric_limits<std::uint32_t>::max();
            attributes.minreq = requestFrames * frameBytes;
            attributes.fragsize = std::numeric_limits<std::uint32_t>::max();
            const auto flags =
                static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                               PA_STREAM_NO_REMIX_CHANNELS | PA_STREAM_NO_REMAP_CHANNELS);
            if (pa_stream_connect_playback(stream_, sinkName.c_str(), &attributes, flags, nullptr, nullptr) < 0) {
                throw SoundCallError(pa_context_errno(context_));
            }
        }
        if (!waitFor([this] { return streamReady_ || failureCode_ != 0; }, connectLimit)) {
            throw SoundCallError(PA_ERR_TIMEOUT);
        }
        throwIfFailed();
    }

    void close() {
        if (mainloop_ == nullptr) {
            return;
        }
        {
            MainloopLock held(mainloop_);
            if (stream_ != nullptr) {
                pa_stream_set_state_callback(stream_, nullptr, nullptr);
                pa_stream_set_write_callback(stream_, nullptr, nullptr);
                pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
                pa_stream_disconnect(stream_);
                pa_stream_unref(stream_);
                stream_ = nullptr;
            }
            if (context_ != nullptr) {
                pa_context_set_state_callback(context_, nullptr, nullptr);
                pa_context_disconnect(context_);
                pa_context_unref(context_);
                context_ = nullptr;
            }
        }
        pa_threaded_mainloop_stop(mainloop_);
        pa_threaded_mainloop_free(mainloop_);
        mainloop_ = nullptr;
    }

    template <typename Ready>
    bool waitFor(Ready ready, std::chrono::steady_clock::duration limit) {
        std::unique_lock signalled(signalMutex_);
        return changed_.wait_for(signalled, limit, ready);
    }

    void throwIfFailed() {
        std::lock_guard signalled(signalMutex_);
        if (failureCode_ != 0) {
            throw SoundCallError(failureCode_);
        }
    }

    // Runs one server command and waits for its answer.
    void command(const std::function<pa_operation*(pa_stream_success_cb_t, void*)>& issue) {
        throwIfFailed();
        pa_operation* operation = nullptr;
        std::uint64_t ticket = 0;
        {
            MainloopLock held(mainloop_);
            operation = issue(&PulsePlaybackStream::onCommandDone, this);
            if (operation == nullptr) {
                throw SoundCallError(pa_context_errno(context_));
            }
            std::lock_guard signalled(signalMutex_);
            ticket = ++commandsIssued_;
        }
        waitFor([&] { return commandsAnswered_ >= ticket || failureCode_ != 0; }, commandLimit);
        MainloopLock held(mainloop_);
        std::lock_guard signalled(signalMutex_);
        if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
            pa_operation_cancel(operation);
        }
        pa_operation_unref(operation);
        if (commandsAnswered_ < ticket) {
            // Cancelled unanswered: its number is used up all the same, so the next command waits for its own.
            commandsAnswered_ = ticket;
            throw SoundCallError(failureCode_ != 0 ? failureCode_ : PA_ERR_TIMEOUT);
        }
        if (commandError_ != 0) {
            throw SoundCallError(commandError_);
        }
    }

    // Asks for a timing update unless one is on its way, then waits a little for the answer.
    void refreshTiming() {
        throwIfFailed();
        std::uint64_t wanted = 0;
        {
            MainloopLock held(mainloop_);
            std::lock_guard signalled(signalMutex_);
            if (timingAnswered_ == timingRequested_) {
                const std::optional<std::uint64_t> requestCount = clock_.sourceCount();
                pa_operation* operation = pa_stream_update_timing_info(stream_, &PulsePlaybackStream::onTiming, this);
                if (operation == nullptr) {
                    throw SoundCallError(pa_context_errno(context_));
                }
                pa_operation_unref(operation);
                ++timingRequested_;
                timingRequestCount_ = requestCount;
            }
            wanted = timingRequested_;
        }
        waitFor([&] { return timingAnswered_ >= wanted || failureCode_ != 0; }, timingAnswerLimit);
        throwIfFailed();
    }

    // Frames that had left the device: whole frames of latency, rounded down, so the position is never
    // behind the device.
    static std::uint64_t positionOf(const TimingUpdate& update) {
        const std::int64_t readFrames = update.readIndexBytes / frameBytes;
        const auto latencyFrames = static_cast<std::int64_t>(update.sinkLatencyUs * framesPerSecond / 1'000'000);
        return readFrames > latencyFrames ? static_cast<std::uint64_t>(readFrames - latencyFrames) : 0;
    }

    SoundPlaybackClock readingOf(const TimingUpdate& update) {
        SoundPlaybackClock reading;
        if (update.answer == 0) {
            // Nothing read yet: dated no later than any reading still to come.
            std::lock_guard signalled(signalMutex_);
            reading.observedSourceCount = timingRequestCount_.value_or(0);
            return reading;
        }
        reading.positionFrames = positionOf(update);
        reading.observedSourceCount = update.requestCount;
        std::lock_guard signalled(signalMutex_);
        reading.exact = !started_ || update.answer > timingRequestedAtStart_;
        return reading;
    }

    void recordFailureLocked(int code) {
        if (failureCode_ == 0) {
            failureCode_ = code != PA_OK ? code : PA_ERR_KILLED;
        }
    }

    // Callbacks run on the event thread, holding its lock.
    static void onContextState(pa_context* context, void* self) {
        auto* stream = static_cast<PulsePlaybackStream*>(self);
        const pa_context_state_t state = pa_context_get_state(context);
        {
            std::lock_guard signalled(stream->signalMutex_);
            stream->contextReady_ = state == PA_CONTEXT_READY;
            if (!PA_CONTEXT_IS_GOOD(state)) {
                stream->recordFailureLocked(pa_context_errno(context));
            }
            stream->changed_.notify_all();
        }
        if (!PA_CONTEXT_IS_GOOD(state) && stream->renderEvent_ != nullptr) {
            stream->renderEvent_->signal();
        }
    }

    static void onStreamState(pa_stream* handle, void* self) {
        auto* stream = static_cast<PulsePlaybackStream*>(self);
        const pa_stream_state_t state = pa_stream_get_state(handle);
        {
            std::lock_guard signalled(stream->signalMutex_);
            stream->streamReady_ = state == PA_STREAM_READY;
            if (!PA_STREAM_IS_GOOD(state)) {
                stream->recordFailureLocked(pa_context_errno(pa_stream_get_context(handle)));
            }
            stream->changed_.notify_all();
        }
        // A stream that ended wakes its writer, whose next call then fails.
        if (!PA_STREAM_IS_GOOD(state) && stream->renderEvent_ != nullptr) {
            stream->renderEvent_->signal();
        }
    }

    static void onWritable(pa_stream*, std::size_t, void* self) {
        auto* stream = static_cast<PulsePlaybackStream*>(self);
        if (stream->renderEvent_ != nullptr) {
            stream->renderEvent_->signal();
        }
    }

    // The server ran out of written PCM: from then on its positions count silence it played in between
    // (and can even step back), so the stream keeps its last reading from before. To its writer the device
    // has stopped, and the writer's deadline passes.
    static void onUnderflow(pa_stream*, void* self) {
        auto* stream = static_cast<PulsePlaybackStream*>(self);
        {
            std::lock_guard signalled(stream->signalMutex_);
            stream->ranDry_ = stream->ranDry_ || stream->started_;
        }
        if (stream->renderEvent_ != nullptr) {
            stream->renderEvent_->signal();
        }
    }

    static void onCommandDone(pa_stream* handle, int success, void* self) {
        auto* stream = static_cast<PulsePlaybackStream*>(self);
        std::lock_guard signalled(stream->signalMutex_);
        ++stream->commandsAnswered_;
        stream->commandError_ = success != 0 ? 0 : pa_context_errno(pa_stream_get_context(handle));
        if (success == 0 && stream->commandError_ == PA_OK) {
            stream->commandError_ = PA_ERR_UNKNOWN;
        }
        stream->changed_.notify_all();
    }

    // The position is dated with the moment it was asked for, which is no later than the moment the server
    // read it: a deadline worked out from it can only come early. (The server's own timestamp is
    // wall-clock time, and the moment of arrival comes after the reading, by however long the answer took.)
    static void onTiming(pa_stream* handle, int success, void* self) {
        auto* stream = static_cast<PulsePlaybackStream*>(self);
        const std::optional<std::uint64_t> arrivalCount = stream->clock_.sourceCount();
        const pa_timing_info* info = success != 0 ? pa_stream_get_timing_info(handle) : nullptr;
        std::lock_guard signalled(stream->signalMutex_);
        ++stream->timingAnswered_;
        // A server that has read past everything written is playing silence: the stream ran dry, whether or
        // not its underflow notice has arrived yet.
        if (info != nullptr && info->read_index_corrupt == 0 && info->write_index_corrupt == 0 &&
            info->read_index > info->write_index) {
            stream->ranDry_ = stream->ranDry_ || stream->started_;
        }
        const std::optional<std::uint64_t> requestCount = stream->timingRequestCount_;
        if (info != nullptr && requestCount && info->read_index_corrupt == 0 && !stream->ranDry_) {
            stream->latest_ = {stream->timingAnswered_, info->read_index, info->sink_usec, *requestCount};
            if (arrivalCount && *arrivalCount >= *requestCount &&
                *arrivalCount - *requestCount <= timingRoundTripLimitNs) {
                stream->latestDated_ = stream->latest_;
            }
        }
        stream->changed_.notify_all();
    }

    const Clock& clock_;
    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    const WakeEvent* renderEvent_ = nullptr;  // under the event thread's lock

    // The writer's own, used by one thread.
    std::uint64_t written_ = 0;
    float* held_ = nullptr;
    bool heldFromServer_ = false;
    std::vector<float> staging_;
    SoundPlaybackClock reading_;

    // What the callbacks report; taken after the event thread's lock when both are held.
    std::mutex signalMutex_;
    std::condition_variable changed_;
    bool contextReady_ = false;
    bool streamReady_ = false;
    int failureCode_ = 0;
    std::uint64_t commandsIssued_ = 0;
    std::uint64_t commandsAnswered_ = 0;
    int commandError_ = 0;
    std::uint64_t timingRequested_ = 0;
    std::uint64_t timingAnswered_ = 0;
    std::uint64_t timingRequestedAtStart_ = 0;
    std::optional<std::uint64_t> timingRequestCount_;  // of the latest request
    bool started_ = false;
    bool ranDry_ = false;
    TimingUpdate latest_;       // whatever its round trip: how much is left to play
    TimingUpdate latestDated_;  // prompt enough to date the device clock
};

}  // namespace

std::unique_ptr<SoundPlaybackStream> openPulsePlaybackStream(const std::string& sinkName, const Clock& clock) {
    return std::make_unique<PulsePlaybackStream>(sinkName, clock);
}

}  // namespace vexlor::xs
