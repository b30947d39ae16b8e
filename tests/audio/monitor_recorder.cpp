#include "monitor_recorder.h"

#include <gtest/gtest.h>
#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include "support/wait.h"

namespace vexlor::xs::test {
namespace {

constexpr std::int64_t promptAnswerNs = 500'000;

std::int64_t nsOf(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

struct MonitorRecorder::Impl {
    pa_threaded_mainloop* mainloop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    std::thread timingThread;
    std::atomic<bool> ending{false};
    std::atomic<bool> failed{false};

    mutable std::mutex mutex;
    std::vector<float> frames;
    std::vector<Departure> departures;
    std::deque<std::int64_t> requestedNs;  // of the timing requests not answered yet, oldest first

    static void onContextState(pa_context* context, void* self) {
        auto* impl = static_cast<Impl*>(self);
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
            impl->failed = true;
        }
        pa_threaded_mainloop_signal(impl->mainloop, 0);
    }

    static void onStreamState(pa_stream* stream, void* self) {
        auto* impl = static_cast<Impl*>(self);
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
            impl->failed = true;
        }
        pa_threaded_mainloop_signal(impl->mainloop, 0);
    }

    static void onReadable(pa_stream* stream, std::size_t, void* self) {
        auto* impl = static_cast<Impl*>(self);
        const void* data = nullptr;
        std::size_t bytes = 0;
        while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
            std::lock_guard guard(impl->mutex);
            const std::size_t floats = bytes / sizeof(float);
            if (data == nullptr) {
                impl->failed = true;  // a hole: frames the server lost
                impl->frames.insert(impl->frames.end(), floats, 0.0f);
            } else {
                const auto* samples = static_cast<const float*>(data);
                impl->frames.insert(impl->frames.end(), samples, samples + floats);
            }
            pa_stream_drop(stream);
        }
    }

    // The update's server timestamp is wall-clock time: mapped onto the monotonic clock through a pair of
    // readings taken together. An answer that took long may carry a stamp taken well after its reading, so
    // only prompt ones are kept.
    static void onTiming(pa_stream* stream, int success, void* self) {
        auto* impl = static_cast<Impl*>(self);
        const std::int64_t wallNs = nsOf(CLOCK_REALTIME);
        const std::int64_t steadyNs = nsOf(CLOCK_MONOTONIC);
        std::int64_t requestedNs = 0;
        {
            std::lock_guard guard(impl->mutex);
            if (impl->requestedNs.empty()) {
                return;
            }
            requestedNs = impl->requestedNs.front();
            impl->requestedNs.pop_front();
        }
        const pa_timing_info* info = success != 0 ? pa_stream_get_timing_info(stream) : nullptr;
        if (info == nullptr || info->write_index_corrupt != 0 || steadyNs - requestedNs > promptAnswerNs) {
            return;
        }
        const std::int64_t stampNs = static_cast<std::int64_t>(info->timestamp.tv_sec) * 1'000'000'000 +
                                     static_cast<std::int64_t>(info->timestamp.tv_usec) * 1'000;
        // The frame at the write index was handed to the monitor source_usec before the update; the sink
        // plays it sink_usec after it rendered it.
        const std::int64_t departureNs = steadyNs - (wallNs - stampNs) +
                                         static_cast<std::int64_t>(info->sink_usec) * 1'000 -
                                         static_cast<std::int64_t>(info->source_usec) * 1'000;
        std::lock_guard guard(impl->mutex);
        impl->departures.push_back({static_cast<std::uint64_t>(info->write_index) / 8, departureNs});
    }

    void askForTiming() {
        while (!ending) {
            pa_threaded_mainloop_lock(mainloop);
            if (pa_stream_get_state(stream) == PA_STREAM_READY) {
                const std::int64_t requestedAtNs = nsOf(CLOCK_MONOTONIC);
                if (pa_operation* operation = pa_stream_update_timing_info(stream, &Impl::onTiming, this)) {
                    pa_operation_unref(operation);
                    std::lock_guard guard(mutex);
                    requestedNs.push_back(requestedAtNs);
                }
            }
            pa_threaded_mainloop_unlock(mainloop);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    bool open(const std::string& sinkName) {
        mainloop = pa_threaded_mainloop_new();
        if (mainloop == nullptr) {
            return false;
        }
        pa_threaded_mainloop_lock(mainloop);
        context = pa_context_new(pa_threaded_mainloop_get_api(mainloop), "xs-monitor-recorder");
        pa_context_set_state_callback(context, &Impl::onContextState, this);
        bool opened = pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 &&
                      pa_threaded_mainloop_start(mainloop) >= 0;
        while (opened && !failed && pa_context_get_state(context) != PA_CONTEXT_READY) {
            pa_threaded_mainloop_wait(mainloop);
        }
        if (opened && !failed) {
            const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48'000, 2};
            stream = pa_stream_new(context, "monitor recorder", &spec, nullptr);
            pa_stream_set_state_callback(stream, &Impl::onStreamState, this);
            pa_stream_set_read_callback(stream, &Impl::onReadable, this);
            pa_buffer_attr attributes{};
            attributes.maxlength = static_cast<std::uint32_t>(-1);
            attributes.fragsize = 480 * 8;  // 10 ms
            const std::string monitor = sinkName + ".monitor";
            opened = pa_stream_connect_record(stream, monitor.c_str(), &attributes, PA_STREAM_ADJUST_LATENCY) >= 0;
            while (opened && !failed && pa_stream_get_state(stream) != PA_STREAM_READY) {
                pa_threaded_mainloop_wait(mainloop);
            }
        }
        pa_threaded_mainloop_unlock(mainloop);
        return opened && !failed;
    }

    void close() {
        ending = true;
        if (timingThread.joinable()) {
            timingThread.join();
        }
        if (mainloop == nullptr) {
            return;
        }
        pa_threaded_mainloop_lock(mainloop);
        if (stream != nullptr) {
            pa_stream_set_read_callback(stream, nullptr, nullptr);
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
        }
        if (context != nullptr) {
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        pa_threaded_mainloop_unlock(mainloop);
        pa_threaded_mainloop_stop(mainloop);
        pa_threaded_mainloop_free(mainloop);
    }
};

MonitorRecorder::MonitorRecorder(const std::string& sinkName) : impl_(std::make_unique<Impl>()) {
    if (!impl_->open(sinkName)) {
        ADD_FAILURE() << "cannot record " << sinkName << ".monitor";
        impl_->failed = true;
        return;
    }
    impl_->timingThread = std::thread([impl = impl_.get()] { impl->askForTiming(); });
}

MonitorRecorder::~MonitorRecorder() { impl_->close(); }

bool MonitorRecorder::ok() const { return !impl_->failed; }

bool MonitorRecorder::waitUntilFlowing(std::chrono::milliseconds timeout) const {
    return waitUntil(
        [this] {
            std::lock_guard guard(impl_->mutex);
            return !impl_->frames.empty();
        },
        timeout);
}

std::vector<float> MonitorRecorder::frames() const {
    std::lock_guard guard(impl_->mutex);
    return impl_->frames;
}

std::vector<MonitorRecorder::Departure> MonitorRecorder::departures() const {
    std::lock_guard guard(impl_->mutex);
    return impl_->departures;
}

}  // namespace vexlor::xs::test
