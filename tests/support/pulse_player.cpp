/*
 * Plays a known signal into a named sink and measures when each frame played. A threaded libpulse
 * main loop drives a playback stream. The write callback feeds numbered frames after silent
 * lead-in. A 10 ms timer asks the server for timing, and each answer becomes a reading of the
 * playing position against steady-clock time. Public methods lock the main loop to copy the shared
 * state, and playedAtNs turns the nearest readings into a time for one frame.
 */
#include "support/pulse_player.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vexlor::xs::test {
namespace {

std::int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Shared between the main-loop thread, which runs every callback, and callers, who read it only
// under the main-loop lock.
struct PulsePlayer::State {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    pa_time_event* timer = nullptr;
    // Lead-in plus numbered frames: every frame the stream will ever be given.
    std::uint64_t frameCount = 0;
    std::uint64_t leadInFrames = 0;
    // Frames handed to the stream so far, counting the lead-in; it never passes frameCount.
    std::uint64_t written = 0;
    std::vector<Reading> readings;
    std::deque<std::int64_t> requestedNs;  // of the timing requests not answered yet, in order
    int underflows = 0;

    static void onUnderflow(pa_stream*, void* self) { ++static_cast<State*>(self)->underflows; }

    static void onWritable(pa_stream* stream, std::size_t bytes, void* self) {
        auto* state = static_cast<State*>(self);
        // Eight bytes per frame, two 32-bit floats, as the sample spec sets; the request is capped
        // at the frames still unwritten, so nothing is written past the end.
        const std::uint64_t frames = std::min<std::uint64_t>(bytes / 8, state->frameCount - state->written);
        if (frames == 0) return;
        std::vector<float> samples(frames * 2);
        for (std::uint64_t i = 0; i < frames; ++i) {
            const std::uint64_t position = state->written + i;
            const auto number =
                position < state->leadInFrames ? 0.0F : static_cast<float>(position - state->leadInFrames + 1);
            samples[i * 2] = number;
            samples[i * 2 + 1] = -number;
        }
        pa_stream_write(stream, samples.data(), samples.size() * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
        state->written += frames;
    }

    static void onTiming(pa_stream* stream, int success, void* self) {
        auto* state = static_cast<State*>(self);
        // Taken before any other work so that the time of the answer is as close as possible to
        // its arrival.
        const std::int64_t receivedNs = steadyNs();
        if (state->requestedNs.empty()) return;
        // Answers come in the order of their requests, so the oldest request time belongs to this
        // answer.
        const std::int64_t requestedNs = state->requestedNs.front();
        state->requestedNs.pop_front();
        const pa_timing_info* info = success ? pa_stream_get_timing_info(stream) : nullptr;
        if (info == nullptr || info->read_index_corrupt || info->read_index <= 0) return;
        // The server's read position in frames, less the sink's latency converted to frames at 48
        // kHz: a read index of 96,000 bytes is 12,000 frames, and a latency of 20,000 µs is 960
        // frames, so frame 11,040 is playing.
        const double playing =
            static_cast<double>(info->read_index) / 8.0 - static_cast<double>(info->sink_usec) * 48'000.0 / 1e6;
        // The server read the position between the request and its answer: an answer that came back
        // within a millisecond dates it to half of that; slower ones date nothing.
        if (receivedNs - requestedNs > 1'000'000) return;
        // A request at 0 answered at 800 µs dates the reading at 400 µs.
        const std::int64_t momentNs = requestedNs + (receivedNs - requestedNs) / 2;
        // Only positions among frames already written are kept, so start-up values and readings
        // past the data are dropped.
        if (playing > 0 && playing < static_cast<double>(state->written)) {
            state->readings.push_back({playing, momentNs});
        }
    }

    static void onTimer(pa_mainloop_api*, pa_time_event* event, const timeval*, void* self) {
        auto* state = static_cast<State*>(self);
        // A request time is queued only when a request went out, which keeps the queue paired with
        // the answers; the answer cannot arrive before the push, since it runs on this same
        // thread.
        if (pa_operation* operation = pa_stream_update_timing_info(state->stream, &State::onTiming, self)) {
            state->requestedNs.push_back(steadyNs());
            pa_operation_unref(operation);
        }
        // The timer fires every 10 ms, as the real-time clock counts microseconds.
        pa_context_rttime_restart(state->context, event, pa_rtclock_now() + 10'000);
    }
};

PulsePlayer::PulsePlayer(const std::string& sinkName, std::uint64_t frameCount, std::uint64_t leadInFrames)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    // The stream plays the silence first, so its length is added to the frames to write.
    s.frameCount = leadInFrames + frameCount;
    s.leadInFrames = leadInFrames;
    s.loop = pa_threaded_mainloop_new();
    s.context = pa_context_new(pa_threaded_mainloop_get_api(s.loop), "xs-test-player");
    // With NOAUTOSPAWN no server is started when none runs, and the context never becomes ready,
    // which the wait below turns into an exception.
    pa_context_connect(s.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
    pa_threaded_mainloop_start(s.loop);
    // Polls up to 2000 times with a 1 ms sleep, at least two seconds in all, reading state under
    // the main-loop lock because the loop thread changes it.
    const auto waitFor = [&](auto ready) {
        for (int i = 0; i < 2'000; ++i) {
            pa_threaded_mainloop_lock(s.loop);
            const bool done = ready();
            pa_threaded_mainloop_unlock(s.loop);
            if (done) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        throw std::runtime_error("the test's PulseAudio player did not start");
    };
    waitFor([&] { return pa_context_get_state(s.context) == PA_CONTEXT_READY; });
    // Held while the stream is set up so that no callback runs before its callbacks and buffer
    // settings are in place.
    pa_threaded_mainloop_lock(s.loop);
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48'000, 2};
    s.stream = pa_stream_new(s.context, "numbered frames", &spec, nullptr);
    pa_stream_set_write_callback(s.stream, &State::onWritable, &s);
    pa_stream_set_underflow_callback(s.stream, &State::onUnderflow, &s);
    // A deep buffer, so that a loaded machine cannot starve the witness; the sink keeps its low latency.
    pa_buffer_attr attributes{};
    // 4800 frames of eight bytes: 100 ms of audio at 48 kHz.
    attributes.tlength = 4'800 * 8;
    // The all-ones value leaves each of these sizes to the server.
    attributes.maxlength = attributes.prebuf = attributes.minreq = attributes.fragsize = static_cast<std::uint32_t>(-1);
    pa_stream_connect_playback(s.stream, sinkName.c_str(), &attributes, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr);
    s.timer = pa_context_rttime_new(s.context, pa_rtclock_now() + 10'000, &State::onTimer, &s);
    pa_threaded_mainloop_unlock(s.loop);
    waitFor([&] { return pa_stream_get_state(s.stream) == PA_STREAM_READY; });
}

// Teardown runs in order. Under the lock the timer is freed and writing is cut off before the
// stream goes. The loop thread is stopped before the context and the loop are released, so no
// callback touches a freed object.
PulsePlayer::~PulsePlayer() {
    State& s = *state_;
    pa_threaded_mainloop_lock(s.loop);
    pa_threaded_mainloop_get_api(s.loop)->time_free(s.timer);
    pa_stream_set_write_callback(s.stream, nullptr, nullptr);
    pa_stream_disconnect(s.stream);
    pa_stream_unref(s.stream);
    pa_context_disconnect(s.context);
    pa_threaded_mainloop_unlock(s.loop);
    pa_threaded_mainloop_stop(s.loop);
    pa_context_unref(s.context);
    pa_threaded_mainloop_free(s.loop);
}

std::vector<PulsePlayer::Reading> PulsePlayer::readings() const {
    pa_threaded_mainloop_lock(state_->loop);
    // A copy, because the loop thread keeps appending readings.
    std::vector<Reading> copy = state_->readings;
    pa_threaded_mainloop_unlock(state_->loop);
    return copy;
}

std::int64_t PulsePlayer::playedAtNs(std::uint64_t frameNumber) const {
    std::vector<Reading> all = readings();
    if (all.empty()) return 0;
    // The median of what the five nearest readings say: one reading taken late on a loaded machine
    // does not move the truth.
    const double position = static_cast<double>(state_->leadInFrames + frameNumber - 1);
    const auto distance = [&](const Reading& reading) { return std::abs(reading.positionFrames - position); };
    const std::size_t nearest = std::min<std::size_t>(5, all.size());
    // Only the first `nearest` readings are ordered by distance to the position, so fewer than
    // five readings are all used.
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(nearest), all.end(),
                      [&](const Reading& a, const Reading& b) { return distance(a) < distance(b); });
    std::vector<std::int64_t> estimates;
    for (std::size_t i = 0; i < nearest; ++i) {
        // Each reading is carried forward or back by the frame gap at 48 kHz: a reading of
        // position 11,040 at time T puts position 11,520, 480 frames later, at T + 10 ms.
        estimates.push_back(all[i].timeNs + static_cast<std::int64_t>(
                                                std::llround((position - all[i].positionFrames) * 1e9 / 48'000.0)));
    }
    std::nth_element(estimates.begin(), estimates.begin() + static_cast<std::ptrdiff_t>(nearest / 2), estimates.end());
    // With five estimates this is the third smallest; with two it is the larger one.
    return estimates[nearest / 2];
}

int PulsePlayer::underflows() const {
    pa_threaded_mainloop_lock(state_->loop);
    const int count = state_->underflows;
    pa_threaded_mainloop_unlock(state_->loop);
    return count;
}

bool PulsePlayer::allWritten() const {
    pa_threaded_mainloop_lock(state_->loop);
    // True once the lead-in and every numbered frame were handed to the stream, though not
    // necessarily played.
    const bool done = state_->written == state_->frameCount;
    pa_threaded_mainloop_unlock(state_->loop);
    return done;
}

}  // namespace vexlor::xs::test
