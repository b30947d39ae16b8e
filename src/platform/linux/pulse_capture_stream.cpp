#include "platform/linux/pulse_capture_stream.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "platform/audio_sample_clock.h"
#include "platform/clock.h"
#include "platform/realtime_priority.h"

namespace vexlor::xs {
namespace {

constexpr std::int64_t kConnectLimitNs = 5'000'000'000;
constexpr std::int64_t kOperationLimitNs = 2'000'000'000;
// Waiting for the first timed audio covers an idle null sink's 2-second block.
constexpr std::int64_t kAnchorLimitNs = 4'000'000'000;
constexpr pa_usec_t kTimingIntervalUs = 20'000;
constexpr std::uint32_t kRecordBufferFrames = 4'800;
constexpr std::uint32_t kFragmentFrames = 480;
constexpr std::uint32_t kPacketFrames = 480;
constexpr std::uint32_t kKeeperTargetFrames = 960;
// A reading this far from the sample clock means frames were lost or inserted on the server's side.
constexpr std::int64_t kGapTolerance100ns = 200'000;
// The first packet handed on is no older than this.
constexpr std::int64_t kStartupFreshness100ns = 200'000;

// A libpulse event loop on a thread of its own with one connection to the session's server. Stream
// objects lock it around every call; the callbacks run on its thread with the lock held.
class PulseLoop {
public:
    PulseLoop() {
        loop_ = pa_threaded_mainloop_new();
        if (loop_ == nullptr) {
            throw SoundCallError(PA_ERR_INTERNAL);
        }
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "orvane-xs-worker");
        if (context_ == nullptr || pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
            pa_threaded_mainloop_start(loop_) < 0) {
            const int code = context_ != nullptr ? pa_context_errno(context_) : PA_ERR_INTERNAL;
            release();
            throw SoundCallError(code != PA_OK ? code : PA_ERR_INTERNAL);
        }
        // The loop's thread moves the audio between the server and the stream, so it runs ahead of
        // ordinary work like the thread that reads it.
        pa_threaded_mainloop_lock(loop_);
        pa_mainloop_api_once(
            pa_threaded_mainloop_get_api(loop_), [](pa_mainloop_api*, void*) { raiseCurrentThreadToAudioPriority(); },
            nullptr);
        pa_threaded_mainloop_unlock(loop_);
        const std::int64_t deadlineNs = steadyNowNs() + kConnectLimitNs;
        const bool ready = waitFor([this] { return pa_context_get_state(context_) == PA_CONTEXT_READY; },
                                   [this] { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); }, deadlineNs);
        if (!ready) {
            const int code = errorCode();
            release();
            throw SoundCallError(code);
        }
    }
    ~PulseLoop() { release(); }
    PulseLoop(const PulseLoop&) = delete;
    PulseLoop& operator=(const PulseLoop&) = delete;

    pa_context* context() const { return context_; }
    pa_mainloop_api* api() const { return pa_threaded_mainloop_get_api(loop_); }
    void lock() const { pa_threaded_mainloop_lock(loop_); }
    void unlock() const { pa_threaded_mainloop_unlock(loop_); }

    // The server's error for the last refusal; a timeout when it named none.
    int errorCode() const {
        lock();
        const int code = pa_context_errno(context_);
        unlock();
        return code != PA_OK ? code : PA_ERR_TIMEOUT;
    }

    // Polls `done` under the lock until it holds (true), `failed` holds or the deadline passes (false).
    template <typename Done, typename Failed>
    bool waitFor(Done done, Failed failed, std::int64_t deadlineNs) const {
        for (;;) {
            lock();
            const bool isDone = done();
            const bool hasFailed = !isDone && failed();
            unlock();
            if (isDone) return true;
            if (hasFailed || steadyNowNs() >= deadlineNs) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Runs an operation started under the lock to its end; throws when it fails or does not end in time.
    void finish(pa_operation* operation) const {
        if (operation == nullptr) {
            throw SoundCallError(errorCode());
        }
        const bool done = waitFor([&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; },
                                  [] { return false; }, steadyNowNs() + kOperationLimitNs);
        lock();
        if (!done) pa_operation_cancel(operation);
        const bool succeeded = done && pa_operation_get_state(operation) == PA_OPERATION_DONE;
        pa_operation_unref(operation);
        unlock();
        if (!succeeded) {
            throw SoundCallError(errorCode());
        }
    }

private:
    void release() {
        if (loop_ == nullptr) return;
        if (context_ != nullptr) {
            lock();
            pa_context_disconnect(context_);
            unlock();
        }
        pa_threaded_mainloop_stop(loop_);
        if (context_ != nullptr) pa_context_unref(context_);
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
        context_ = nullptr;
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

class LoopLock {
public:
    explicit LoopLock(const PulseLoop& loop) : loop_(loop) { loop_.lock(); }
    ~LoopLock() { loop_.unlock(); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    const PulseLoop& loop_;
};

// What a stream on an endpoint is opened with: the source to record (a sink's monitor for loopback)
// and the endpoint's own sample format.
struct NativeEndpoint {
    std::string sourceName;
    pa_sample_spec spec{};
    pa_channel_map map{};
    bool found = false;
};

NativeEndpoint findNativeEndpoint(const PulseLoop& loop, const std::string& name, bool sink) {
    NativeEndpoint endpoint;
    const auto onSink = [](pa_context*, const pa_sink_info* info, int last, void* self) {
        if (last != 0 || info == nullptr) return;
        auto* found = static_cast<NativeEndpoint*>(self);
        *found = {info->monitor_source_name != nullptr ? info->monitor_source_name : "", info->sample_spec,
                  info->channel_map, true};
    };
    const auto onSource = [](pa_context*, const pa_source_info* info, int last, void* self) {
        if (last != 0 || info == nullptr || info->monitor_of_sink != PA_INVALID_INDEX) return;
        auto* found = static_cast<NativeEndpoint*>(self);
        *found = {info->name != nullptr ? info->name : "", info->sample_spec, info->channel_map, true};
    };
    pa_operation* operation = nullptr;
    {
        LoopLock lock(loop);
        operation = sink ? pa_context_get_sink_info_by_name(loop.context(), name.c_str(), onSink, &endpoint)
                         : pa_context_get_source_info_by_name(loop.context(), name.c_str(), onSource, &endpoint);
    }
    loop.finish(operation);
    if (!endpoint.found) {
        throw SoundCallError(PA_ERR_NOENTITY);
    }
    return endpoint;
}

float fromBits(std::int32_t value, int bits) { return std::ldexp(static_cast<float>(value), 1 - bits); }

// Converts whole frames of the endpoint's format to float, exactly; false for a format that has no exact
// conversion.
bool convertToFloat(pa_sample_format_t format, const std::uint8_t* bytes, std::size_t samples, float* out) {
    if (format == PA_SAMPLE_FLOAT32NE) {
        std::memcpy(out, bytes, samples * sizeof(float));
        return true;
    }
    const auto load = [&](std::size_t at, int size, bool big) {
        std::uint32_t value = 0;
        for (int i = 0; i < size; ++i) {
            const std::uint8_t byte = bytes[at + static_cast<std::size_t>(big ? i : size - 1 - i)];
            value = (value << 8) | byte;
        }
        return value;
    };
    const auto signedOf = [](std::uint32_t value, int bits) {
        const std::uint32_t sign = 1u << (bits - 1);
        return static_cast<std::int32_t>((value ^ sign)) - static_cast<std::int32_t>(sign);
    };
    for (std::size_t i = 0; i < samples; ++i) {
        switch (format) {
            case PA_SAMPLE_FLOAT32LE:
            case PA_SAMPLE_FLOAT32BE:
                out[i] = std::bit_cast<float>(load(i * 4, 4, format == PA_SAMPLE_FLOAT32BE));
                break;
            case PA_SAMPLE_U8: out[i] = fromBits(static_cast<std::int32_t>(bytes[i]) - 128, 8); break;
            case PA_SAMPLE_S16LE:
            case PA_SAMPLE_S16BE: out[i] = fromBits(signedOf(load(i * 2, 2, format == PA_SAMPLE_S16BE), 16), 16); break;
            case PA_SAMPLE_S24LE:
            case PA_SAMPLE_S24BE: out[i] = fromBits(signedOf(load(i * 3, 3, format == PA_SAMPLE_S24BE), 24), 24); break;
            case PA_SAMPLE_S24_32LE:
            case PA_SAMPLE_S24_32BE:
                out[i] = fromBits(signedOf(load(i * 4, 4, format == PA_SAMPLE_S24_32BE) & 0xFFFFFFu, 24), 24);
                break;
            default: return false;
        }
    }
    return true;
}

bool hasExactConversion(pa_sample_format_t format) {
    const std::uint8_t zero[4]{};
    float sample = 0;
    return pa_sample_size_of_format(format) <= 4 && convertToFloat(format, zero, 1, &sample);
}

void corkStream(const PulseLoop& loop, pa_stream* stream, bool cork) {
    pa_operation* operation = nullptr;
    {
        LoopLock lock(loop);
        operation = pa_stream_cork(stream, cork ? 1 : 0, nullptr, nullptr);
    }
    loop.finish(operation);
}

bool streamBroken(pa_stream* stream) { return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream)); }

// Waits for a stream just connected to become ready; the server's code when it does not.
std::optional<int> awaitStreamReady(const PulseLoop& loop, pa_stream* stream) {
    if (loop.waitFor([stream] { return pa_stream_get_state(stream) == PA_STREAM_READY; },
                     [stream] { return streamBroken(stream); }, steadyNowNs() + kOperationLimitNs)) {
        return std::nullopt;
    }
    return loop.errorCode();
}

// A stream on a loop's connection. It is released with the loop locked and its callbacks cleared, so
// that no callback runs on behalf of an owner that is going away.
class LoopStream {
public:
    LoopStream(const PulseLoop& loop, const char* name, const NativeEndpoint& endpoint) : loop_(loop) {
        LoopLock lock(loop_);
        stream_ = pa_stream_new(loop_.context(), name, &endpoint.spec, &endpoint.map);
        if (stream_ == nullptr) {
            throw SoundCallError(pa_context_errno(loop_.context()));
        }
    }
    ~LoopStream() {
        LoopLock lock(loop_);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
    }
    LoopStream(const LoopStream&) = delete;
    LoopStream& operator=(const LoopStream&) = delete;

    pa_stream* get() const { return stream_; }

    // Takes the result of connecting (made with the lock held) and waits, unlocked, for the stream to be
    // ready; throws the server's code when it does not get there.
    void awaitConnected(int connectResult) const {
        if (connectResult < 0) {
            throw SoundCallError(loop_.errorCode());
        }
        if (const std::optional<int> code = awaitStreamReady(loop_, stream_)) {
            throw SoundCallError(*code);
        }
    }

    const pa_buffer_attr& bufferAttributes() const {
        LoopLock lock(loop_);
        return *pa_stream_get_buffer_attr(stream_);
    }

private:
    const PulseLoop& loop_;
    pa_stream* stream_ = nullptr;
};

class PulseCaptureStream final : public SoundCaptureStream {
public:
    PulseCaptureStream(const std::string& name, bool loopback, const Clock& clock)
        : clock_(clock),
          captureEvent_("Cannot allocate owned audio event."),
          endpoint_(findNativeEndpoint(loop_, name, loopback)),
          stream_(loop_, "program audio capture", endpoint_) {
        if (!hasExactConversion(endpoint_.spec.format) || endpoint_.spec.channels != 2) {
            throw SoundCallError(PA_ERR_NOTSUPPORTED);
        }
        frameBytes_ = pa_frame_size(&endpoint_.spec);
        sampleClock_ = AudioSampleClock(AudioSampleClock::Settings{.sampleRate = endpoint_.spec.rate});
        int connected = 0;
        {
            LoopLock lock(loop_);
            pa_stream_set_read_callback(stream_.get(), &PulseCaptureStream::onReadable, this);
            pa_buffer_attr attributes{};
            attributes.maxlength = kRecordBufferFrames * frameBytes_;
            attributes.fragsize = kFragmentFrames * frameBytes_;
            attributes.tlength = attributes.prebuf = attributes.minreq = static_cast<std::uint32_t>(-1);
            const auto flags =
                static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                               PA_STREAM_NO_REMAP_CHANNELS | PA_STREAM_NO_REMIX_CHANNELS);
            connected = pa_stream_connect_record(stream_.get(), endpoint_.sourceName.c_str(), &attributes, flags);
        }
        stream_.awaitConnected(connected);
        bufferFrames_ = stream_.bufferAttributes().maxlength / static_cast<std::uint32_t>(frameBytes_);
    }

    ~PulseCaptureStream() override {
        LoopLock lock(loop_);
        freeTimer();
    }

    std::uint32_t bufferFrames() const override { return bufferFrames_; }
    const WakeEvent& captureEvent() const override { return captureEvent_; }

    bool start(const WakeEvent& stop) override {
        corkStream(loop_, stream_.get(), false);
        {
            LoopLock lock(loop_);
            timer_ = pa_context_rttime_new(loop_.context(), pa_rtclock_now() + kTimingIntervalUs,
                                           &PulseCaptureStream::onTimer, this);
            if (timer_ == nullptr) {
                throw SoundCallError(pa_context_errno(loop_.context()));
            }
        }
        // Until the sample clock is anchored nothing can be timed: what arrives is read and dropped.
        const std::int64_t deadlineNs = steadyNowNs() + kAnchorLimitNs;
        for (;;) {
            if (stop.isSignalled()) {
                return false;
            }
            {
                LoopLock lock(loop_);
                throwIfBroken();
                drain();
                if (sampleClock_.anchored()) {
                    // What was read so far is dropped; a partial frame still staged belongs to the next.
                    samples_.clear();
                    samplesOffset_ = 0;
                    firstPosition_ = deliveredFrames_;
                    delivering_ = true;
                    gapSeen_ = false;
                    return true;
                }
            }
            if (steadyNowNs() >= deadlineNs) {
                throw SoundCallError(PA_ERR_TIMEOUT);
            }
            captureEvent_.waitNs(5'000'000);
            captureEvent_.consume();
        }
    }

    void stop() override {
        {
            LoopLock lock(loop_);
            freeTimer();
        }
        corkStream(loop_, stream_.get(), true);
    }

    std::uint32_t nextPacketFrames() override {
        LoopLock lock(loop_);
        throwIfBroken();
        drain();
        if (!firstPacketReleased_) {
            dropStaleBacklog();
        }
        return std::min<std::uint32_t>(queuedFrames(), kPacketFrames);
    }

    SoundCapturePacket readPacket() override {
        LoopLock lock(loop_);
        SoundCapturePacket packet;
        packet.frameCount = std::min<std::uint32_t>(queuedFrames(), kPacketFrames);
        packet.samples = samples_.data() + samplesOffset_;
        packet.devicePosition = firstPosition_;
        const std::optional<std::int64_t> time = sampleClock_.timeOf(firstPosition_);
        packet.timestampError = !time || *time < 0;
        packet.time100ns = packet.timestampError ? 0 : static_cast<std::uint64_t>(*time);
        packet.discontinuity = gapSeen_;
        return packet;
    }

    void releasePacket(std::uint32_t frameCount) override {
        LoopLock lock(loop_);
        const std::uint32_t released = std::min(frameCount, queuedFrames());
        samplesOffset_ += static_cast<std::size_t>(released) * 2;
        firstPosition_ += released;
        gapSeen_ = false;
        firstPacketReleased_ = true;
        if (samplesOffset_ > samples_.size() / 2) {
            samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(samplesOffset_));
            samplesOffset_ = 0;
        }
    }

private:
    std::int64_t bufferNs() const { return static_cast<std::int64_t>(bufferFrames_) * 1'000'000'000 / 48'000; }
    std::uint32_t queuedFrames() const { return static_cast<std::uint32_t>((samples_.size() - samplesOffset_) / 2); }

    void throwIfBroken() const {
        if (streamBroken(stream_.get())) {
            const int code = pa_context_errno(loop_.context());
            throw SoundCallError(code != PA_OK ? code : PA_ERR_CONNECTIONTERMINATED);
        }
    }

    // Audio that was already in flight when the clock anchored may have played long ago, when the reader
    // came round late; it is dropped like the rest of the audio from before the start, so that the first
    // packet is a fresh one. Called with the lock held.
    void dropStaleBacklog() {
        const std::int64_t freshFrom100ns = clock_.steadyNs() / 100 - kStartupFreshness100ns;
        std::uint32_t stale = 0;
        while (stale < queuedFrames()) {
            const std::optional<std::int64_t> time = sampleClock_.peekTimeOf(firstPosition_ + stale);
            if (!time || *time >= freshFrom100ns) break;
            stale += std::min<std::uint32_t>(kPacketFrames, queuedFrames() - stale);
        }
        samplesOffset_ += static_cast<std::size_t>(stale) * 2;
        firstPosition_ += stale;
    }

    // Moves everything readable out of the server's stream; called with the lock held.
    void drain() {
        for (;;) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_readable_size(stream_.get()) == 0 || pa_stream_peek(stream_.get(), &data, &bytes) < 0 ||
                bytes == 0) {
                return;
            }
            if (data == nullptr) {
                // A hole: the server lost audio of this stream.
                gapSeen_ = true;
            } else {
                const auto* begin = static_cast<const std::uint8_t*>(data);
                // Fragments hold whole frames as a rule; only a frame cut between two is staged.
                const std::uint8_t* whole = begin;
                std::size_t wholeBytes = bytes - bytes % frameBytes_;
                if (!stagedFrames_.empty()) {
                    stagedFrames_.insert(stagedFrames_.end(), begin, begin + bytes);
                    whole = stagedFrames_.data();
                    wholeBytes = stagedFrames_.size() - stagedFrames_.size() % frameBytes_;
                }
                const std::size_t frames = wholeBytes / frameBytes_;
                deliveredFrames_ += frames;
                if (delivering_) {
                    const std::size_t at = samples_.size();
                    samples_.resize(at + frames * 2);
                    convertToFloat(endpoint_.spec.format, whole, frames * 2, samples_.data() + at);
                }
                if (stagedFrames_.empty()) {
                    stagedFrames_.assign(begin + wholeBytes, begin + bytes);
                } else {
                    stagedFrames_.erase(stagedFrames_.begin(),
                                        stagedFrames_.begin() + static_cast<std::ptrdiff_t>(wholeBytes));
                }
            }
            pa_stream_drop(stream_.get());
        }
    }

    static void onReadable(pa_stream*, std::size_t, void* self) {
        static_cast<PulseCaptureStream*>(self)->captureEvent_.signal();
    }

    static void onTimer(pa_mainloop_api*, pa_time_event* event, const timeval*, void* self) {
        auto* capture = static_cast<PulseCaptureStream*>(self);
        pa_operation* operation =
            pa_stream_update_timing_info(capture->stream_.get(), &PulseCaptureStream::onTiming, self);
        if (operation != nullptr) pa_operation_unref(operation);
        pa_context_rttime_restart(capture->loop_.context(), event, pa_rtclock_now() + kTimingIntervalUs);
    }

    // A timing update: the frame at the stream's write index reached the device (played at the sink,
    // or entered the source) the sink's latency later and the source's latency earlier than the
    // server's moment, which the transport time places on the steady clock.
    static void onTiming(pa_stream* stream, int success, void* self) {
        auto* capture = static_cast<PulseCaptureStream*>(self);
        const std::int64_t receivedNs = capture->clock_.steadyNs();
        const pa_timing_info* info = success ? pa_stream_get_timing_info(stream) : nullptr;
        // Until audio flows, a reading only says when it will start, which drifts by the source's
        // latency once it does.
        if (info == nullptr || info->write_index_corrupt || info->write_index <= 0) {
            return;
        }
        const std::int64_t momentNs = receivedNs - static_cast<std::int64_t>(info->transport_usec) * 1'000;
        const std::int64_t deviceNs =
            momentNs +
            (static_cast<std::int64_t>(info->sink_usec) - static_cast<std::int64_t>(info->source_usec)) * 1'000;
        const AudioSampleClock::Reading reading{static_cast<std::uint64_t>(info->write_index) / capture->frameBytes_,
                                                deviceNs / 100};
        // An idle sink starts with one long block, delivered far ahead of when it plays; the clock anchors
        // only once the stream delivers about as it plays, or the first packets would wait out the block.
        const std::int64_t leadNs = deviceNs - momentNs;
        if (!capture->sampleClock_.anchored() && leadNs > capture->bufferNs()) {
            return;
        }
        capture->sampleClock_.observe(reading);
        if (capture->delivering_) {
            const std::optional<std::int64_t> error = capture->sampleClock_.errorOf(reading);
            if (error && (*error > kGapTolerance100ns || *error < -kGapTolerance100ns)) {
                capture->gapSeen_ = true;
            }
        }
    }

    // Called with the lock held.
    void freeTimer() {
        if (timer_ != nullptr) {
            loop_.api()->time_free(timer_);
            timer_ = nullptr;
        }
    }

    const Clock& clock_;
    WakeEvent captureEvent_;
    PulseLoop loop_;
    NativeEndpoint endpoint_;
    LoopStream stream_;
    pa_time_event* timer_ = nullptr;
    std::size_t frameBytes_ = 8;
    std::uint32_t bufferFrames_ = 0;
    AudioSampleClock sampleClock_;
    std::vector<std::uint8_t> stagedFrames_;
    std::vector<float> samples_;
    std::size_t samplesOffset_ = 0;
    std::uint64_t deliveredFrames_ = 0;
    std::uint64_t firstPosition_ = 0;
    bool delivering_ = false;
    bool gapSeen_ = false;
    bool firstPacketReleased_ = false;
};

class PulseKeeperStream final : public SoundKeeperStream {
public:
    explicit PulseKeeperStream(const std::string& sinkName)
        : keeperEvent_("Cannot allocate owned audio event."),
          sink_(findNativeEndpoint(loop_, sinkName, true)),
          stream_(loop_, "loopback clock keeper", sink_) {
        frameBytes_ = pa_frame_size(&sink_.spec);
        int connected = 0;
        {
            LoopLock lock(loop_);
            pa_stream_set_write_callback(stream_.get(), &PulseKeeperStream::onWritable, this);
            pa_buffer_attr attributes{};
            attributes.tlength = kKeeperTargetFrames * static_cast<std::uint32_t>(frameBytes_);
            attributes.maxlength = attributes.prebuf = attributes.minreq = attributes.fragsize =
                static_cast<std::uint32_t>(-1);
            const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
            connected =
                pa_stream_connect_playback(stream_.get(), sinkName.c_str(), &attributes, flags, nullptr, nullptr);
        }
        stream_.awaitConnected(connected);
        bufferFrames_ = stream_.bufferAttributes().tlength / static_cast<std::uint32_t>(frameBytes_);
    }

    std::uint32_t bufferFrames() const override { return bufferFrames_; }
    const WakeEvent& keeperEvent() const override { return keeperEvent_; }
    // The keeper plays from the moment it opens, so that the sink runs before the capture starts; only a
    // keeper that was stopped has anything to start.
    void start() override {
        if (corked_) {
            corkStream(loop_, stream_.get(), false);
            corked_ = false;
        }
    }
    void stop() override {
        corkStream(loop_, stream_.get(), true);
        corked_ = true;
    }

    std::uint32_t paddingFrames() override {
        LoopLock lock(loop_);
        throwIfBroken();
        const std::size_t writable = pa_stream_writable_size(stream_.get());
        if (writable == static_cast<std::size_t>(-1)) {
            throw SoundCallError(pa_context_errno(loop_.context()));
        }
        const std::size_t writableFrames = writable / frameBytes_;
        return writableFrames >= bufferFrames_ ? 0 : bufferFrames_ - static_cast<std::uint32_t>(writableFrames);
    }

    void writeSilence(std::uint32_t frameCount) override {
        LoopLock lock(loop_);
        throwIfBroken();
        write(static_cast<std::size_t>(frameCount) * frameBytes_);
    }

private:
    void throwIfBroken() const {
        if (streamBroken(stream_.get())) {
            const int code = pa_context_errno(loop_.context());
            throw SoundCallError(code != PA_OK ? code : PA_ERR_CONNECTIONTERMINATED);
        }
    }

    void write(std::size_t bytes) {
        if (bytes == 0) return;
        // Unsigned 8-bit samples rest at their midpoint; every other linear format at zero.
        silence_.assign(bytes, sink_.spec.format == PA_SAMPLE_U8 ? 0x80 : 0);
        if (pa_stream_write(stream_.get(), silence_.data(), bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
            throw SoundCallError(pa_context_errno(loop_.context()));
        }
    }

    // The keeper tops itself up on the loop's thread as well, so that the sink keeps rendering however
    // late the capture thread comes round.
    // The capture thread is woken only when the keeper could not top itself up: it then sees the broken
    // stream at its service. Waking it for every top-up would cost a wake-up per millisecond or two.
    static void onWritable(pa_stream*, std::size_t bytes, void* self) {
        auto* keeper = static_cast<PulseKeeperStream*>(self);
        try {
            keeper->write(bytes - bytes % keeper->frameBytes_);
        } catch (const SoundCallError&) {
            keeper->keeperEvent_.signal();
        }
    }

    WakeEvent keeperEvent_;
    PulseLoop loop_;
    NativeEndpoint sink_;
    LoopStream stream_;
    bool corked_ = false;
    std::size_t frameBytes_ = 8;
    std::uint32_t bufferFrames_ = 0;
    std::vector<std::uint8_t> silence_;
};

}  // namespace

std::unique_ptr<SoundCaptureStream> openPulseCaptureStream(const std::string& name, bool loopback, const Clock& clock) {
    return std::make_unique<PulseCaptureStream>(name, loopback, clock);
}

std::unique_ptr<SoundKeeperStream> openPulseKeeperStream(const std::string& sinkName) {
    return std::make_unique<PulseKeeperStream>(sinkName);
}

}  // namespace vexlor::xs
