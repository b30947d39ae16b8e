/*
 * Records a sink's monitor through a PulseAudio threaded mainloop and pairs recording positions
 * with CLOCK_MONOTONIC times. open connects the context, creates a 48 kHz float stereo stream on
 * "<sink>.monitor" and arms a 10 ms timer, all with the mainloop lock held; the callbacks then run
 * on the mainloop's thread. onReadable appends samples to frames, onTimer queues a timing request
 * with its send time, and onTiming pops that time and keeps a Departure when the answer came
 * promptly. The take methods drain frames and departures under the mutex shared with those
 * callbacks, and close tears everything down, also when the constructor fails.
 */
#include "monitor_recording.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <stdexcept>

#include "platform/clock.h"
#include "platform/realtime_priority.h"

namespace vexlor::xs::tool {
namespace {

// Timing requests go out every 10 ms; pa_usec_t counts microseconds.
constexpr pa_usec_t kTimingIntervalUs = 10'000;
// 480 frames is 10 ms at the 48 kHz rate; times 8 bytes per stereo float frame it becomes the
// stream's fragsize.
constexpr std::uint32_t kFragmentFrames = 480;
// Each wait in waitLocked (context ready, stream ready) gets its own 5 s limit.
constexpr std::int64_t kConnectLimitNs = 5'000'000'000;
// A timing answer is stamped by the server somewhere between the request and the answer: only prompt
// ones date the frame well enough.
constexpr std::int64_t kPromptAnswerNs = 500'000;

// Reads `clock` in nanoseconds; onTiming reads CLOCK_REALTIME and CLOCK_MONOTONIC back to back so
// a wall-clock stamp can be moved onto the monotonic clock.
std::int64_t nsOf(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

// State shared by the caller's thread and the mainloop thread: the PulseAudio handles are used
// under the mainloop lock, the buffers under `mutex`, and `broken` is atomic so intact() reads it
// with neither lock.
struct MonitorRecording::Impl {
    pa_threaded_mainloop* mainloop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    pa_time_event* timer = nullptr;
    // Passed as the stream's sample spec and reported by sampleRate().
    std::uint32_t rate = 48'000;
    // Set by either state callback on a bad context or stream state and by onReadable on a hole;
    // nothing clears it.
    std::atomic<bool> broken{false};

    std::mutex mutex;
    std::vector<float> frames;
    // Counts stereo frames, not floats: each take adds half the number of floats handed out.
    std::uint64_t takenFrames = 0;  // position of frames.front()
    std::vector<Departure> departures;
    // onTiming pops from the front, so each answer is paired with the oldest outstanding request.
    std::deque<std::int64_t> requestedNs;  // of the timing requests not answered yet, oldest first

    // Any state outside the good ones (failed, terminated) marks the recording broken; the
    // mainloop's waiters are signalled either way.
    static void onContextState(pa_context* context, void* self) {
        auto* impl = static_cast<Impl*>(self);
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) impl->broken = true;
        pa_threaded_mainloop_signal(impl->mainloop, 0);
    }

    static void onStreamState(pa_stream* stream, void* self) {
        auto* impl = static_cast<Impl*>(self);
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) impl->broken = true;
        pa_threaded_mainloop_signal(impl->mainloop, 0);
    }

    // Drains every readable fragment in one call: peek, copy into frames under the mutex, drop. A
    // null pointer with a nonzero size is a hole, filled with zeros of its length. The loop stops
    // on a zero-length peek, which has nothing to drop.
    static void onReadable(pa_stream* stream, std::size_t, void* self) {
        auto* impl = static_cast<Impl*>(self);
        const void* data = nullptr;
        std::size_t bytes = 0;
        while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
            std::lock_guard guard(impl->mutex);
            const std::size_t floats = bytes / sizeof(float);
            if (data == nullptr) {
                impl->broken = true;  // a hole: frames the server lost
                impl->frames.insert(impl->frames.end(), floats, 0.0f);
            } else {
                const auto* samples = static_cast<const float*>(data);
                impl->frames.insert(impl->frames.end(), samples, samples + floats);
            }
            pa_stream_drop(stream);
        }
    }

    // The send time is queued only when the request was actually issued, so queued times and
    // answers stay one to one. The timer re-arms 10 ms after each firing, on PulseAudio's realtime
    // clock.
    static void onTimer(pa_mainloop_api*, pa_time_event* event, const timeval*, void* self) {
        auto* impl = static_cast<Impl*>(self);
        const std::int64_t requestedAtNs = nsOf(CLOCK_MONOTONIC);
        if (pa_operation* operation = pa_stream_update_timing_info(impl->stream, &Impl::onTiming, self)) {
            pa_operation_unref(operation);
            std::lock_guard guard(impl->mutex);
            impl->requestedNs.push_back(requestedAtNs);
        }
        pa_context_rttime_restart(impl->context, event, pa_rtclock_now() + kTimingIntervalUs);
    }

    // Both clocks are read first, back to back, before any locking delays the pairing. An answer
    // with no queued request is ignored; otherwise its request is consumed even when the answer is
    // then rejected.
    static void onTiming(pa_stream* stream, int success, void* self) {
        auto* impl = static_cast<Impl*>(self);
        const std::int64_t wallNs = nsOf(CLOCK_REALTIME);
        const std::int64_t steadyNs = nsOf(CLOCK_MONOTONIC);
        std::int64_t requestedNs = 0;
        {
            std::lock_guard guard(impl->mutex);
            if (impl->requestedNs.empty()) return;
            requestedNs = impl->requestedNs.front();
            impl->requestedNs.pop_front();
        }
        // A failed answer leaves info null and is dropped, like a corrupt or non-positive write
        // index or an answer later than 0.5 ms after its request.
        const pa_timing_info* info = success != 0 ? pa_stream_get_timing_info(stream) : nullptr;
        if (info == nullptr || info->write_index_corrupt != 0 || info->write_index <= 0 ||
            steadyNs - requestedNs > kPromptAnswerNs) {
            return;
        }
        // The stamp is wall-clock time, put on the monotonic clock by the pair of readings above. The
        // frame at the write index entered the monitor source_usec before it, and the sink plays what it
        // rendered sink_usec after rendering it.
        const std::int64_t stampNs = static_cast<std::int64_t>(info->timestamp.tv_sec) * 1'000'000'000 +
                                     static_cast<std::int64_t>(info->timestamp.tv_usec) * 1'000;
        // Example: steady 1000 ms, wall minus stamp 0.2 ms puts the stamp at 999.8 ms monotonic;
        // plus sink_usec 20 ms, minus source_usec 5 ms, gives a departure at 1014.8 ms.
        const std::int64_t departureNs = steadyNs - (wallNs - stampNs) +
                                         static_cast<std::int64_t>(info->sink_usec) * 1'000 -
                                         static_cast<std::int64_t>(info->source_usec) * 1'000;
        std::lock_guard guard(impl->mutex);
        // write_index counts bytes; dividing by 8 (two 4-byte floats per frame) gives the frame
        // position that takeFrames counts.
        impl->departures.push_back({static_cast<std::uint64_t>(info->write_index) / 8, departureNs});
    }

    // Waits under the lock until `done` holds or the stream breaks or the limit passes.
    template <typename Done>
    bool waitLocked(Done done) {
        // Called and returns with the mainloop lock held. It polls every 1 ms and drops the lock
        // while sleeping so the mainloop thread can run the callbacks that change the state being
        // waited for.
        const std::int64_t deadlineNs = steadyNowNs() + kConnectLimitNs;
        while (!done() && !broken && steadyNowNs() < deadlineNs) {
            pa_threaded_mainloop_unlock(mainloop);
            sleepUntilSteadyNs(steadyNowNs() + 1'000'000);
            pa_threaded_mainloop_lock(mainloop);
        }
        return done() && !broken;
    }

    void open(const std::string& sinkName) {
        mainloop = pa_threaded_mainloop_new();
        if (mainloop == nullptr) throw std::runtime_error("cannot start a sound server connection");
        context = pa_context_new(pa_threaded_mainloop_get_api(mainloop), "orvane-xs-tool sync-meter");
        if (context == nullptr) throw std::runtime_error("cannot start a sound server connection");
        // The lock is taken before the mainloop thread starts and held through setup, so callbacks
        // only run during waitLocked's sleeps until setup ends.
        pa_threaded_mainloop_lock(mainloop);
        pa_context_set_state_callback(context, &Impl::onContextState, this);
        // The state callback is set before connecting so no transition is missed; a null server
        // means the default one, and PA_CONTEXT_NOAUTOSPAWN fails instead of starting a server.
        bool ok = pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 &&
                  pa_threaded_mainloop_start(mainloop) >= 0;
        ok = ok && waitLocked([this] { return pa_context_get_state(context) == PA_CONTEXT_READY; });
        // pa_mainloop_api_once runs the lambda once on the event thread itself, so the priority is
        // raised there and not on the caller's thread.
        if (ok) {
            // The event thread moves the audio and dates it: it runs ahead of ordinary work.
            pa_mainloop_api_once(
                pa_threaded_mainloop_get_api(mainloop),
                [](pa_mainloop_api*, void*) { raiseCurrentThreadToAudioPriority(); }, nullptr);
            // Two 32-bit float channels make the 8-byte frame used for fragsize and for converting
            // write_index.
            const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, 2};
            stream = pa_stream_new(context, "sync-meter monitor", &spec, nullptr);
            ok = stream != nullptr;
        }
        if (ok) {
            pa_stream_set_state_callback(stream, &Impl::onStreamState, this);
            pa_stream_set_read_callback(stream, &Impl::onReadable, this);
            pa_buffer_attr attributes{};
            // -1 asks for the server's default maximum buffer length.
            attributes.maxlength = static_cast<std::uint32_t>(-1);
            attributes.fragsize = kFragmentFrames * 8;
            const std::string monitor = sinkName + ".monitor";
            ok = pa_stream_connect_record(stream, monitor.c_str(), &attributes, PA_STREAM_ADJUST_LATENCY) >= 0 &&
                 waitLocked([this] { return pa_stream_get_state(stream) == PA_STREAM_READY; });
        }
        if (ok) {
            // The first timing request goes out 10 ms after setup.
            timer = pa_context_rttime_new(context, pa_rtclock_now() + kTimingIntervalUs, &Impl::onTimer, this);
            ok = timer != nullptr;
        }
        pa_threaded_mainloop_unlock(mainloop);
        // Every failed step ends here with the lock released; the constructor's catch then calls
        // close to free whatever was created.
        if (!ok) {
            throw std::runtime_error("cannot record " + sinkName + ".monitor");
        }
    }

    // Nulling the mainloop at the end makes later calls return at once. The timer is freed and
    // callbacks cleared under the lock so none fire into a half-closed Impl; the thread is stopped
    // after unlocking, before the context is unreffed and the loop freed.
    void close() {
        if (mainloop == nullptr) return;
        pa_threaded_mainloop_lock(mainloop);
        if (timer != nullptr) pa_threaded_mainloop_get_api(mainloop)->time_free(timer);
        if (stream != nullptr) {
            pa_stream_set_read_callback(stream, nullptr, nullptr);
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
        }
        if (context != nullptr) {
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
        }
        pa_threaded_mainloop_unlock(mainloop);
        pa_threaded_mainloop_stop(mainloop);
        if (context != nullptr) pa_context_unref(context);
        pa_threaded_mainloop_free(mainloop);
        mainloop = nullptr;
    }
};

// A constructor that throws gets no destructor call, so close is called here on the partial setup
// before rethrowing.
MonitorRecording::MonitorRecording(const std::string& sinkName) : impl_(std::make_unique<Impl>()) {
    try {
        impl_->open(sinkName);
    } catch (...) {
        impl_->close();
        throw;
    }
}

MonitorRecording::~MonitorRecording() { impl_->close(); }

std::uint32_t MonitorRecording::sampleRate() const { return impl_->rate; }

// Swapping hands out the whole buffer at once; whatever `samples` held before is cleared.
// Positions run on across calls: taking 960 floats then more returns 0, then 480.
std::uint64_t MonitorRecording::takeFrames(std::vector<float>& samples) {
    std::lock_guard guard(impl_->mutex);
    const std::uint64_t first = impl_->takenFrames;
    samples.swap(impl_->frames);
    impl_->frames.clear();
    impl_->takenFrames += samples.size() / 2;
    return first;
}

// The swap leaves the shared list empty for the next departures.
std::vector<MonitorRecording::Departure> MonitorRecording::takeDepartures() {
    std::lock_guard guard(impl_->mutex);
    std::vector<Departure> taken;
    taken.swap(impl_->departures);
    return taken;
}

bool MonitorRecording::intact() const { return !impl_->broken; }

}  // namespace vexlor::xs::tool
