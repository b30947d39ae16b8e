// Program audio output on the session's sound server, fed as a receiver feeds it (10 ms packets at their
// real-time pace): how it ended, its CPU per second of audio, and how much played time the device held at
// each service step. The margin is the service deadline (when the written PCM runs out, by the freshest
// clock reading) minus the moment of the reading's answer; the output fails when it reaches zero.
//   bench_audio_output [seconds] [sink] [trace]   (trace: the first service steps; needs PULSE_SERVER; ./run.sh bench
//   starts a server)
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/program_audio_output.h"
#include "audio/session_server_view.h"
#include "platform/clock.h"
#include "platform/realtime_priority.h"
#include "wire/wire_test_packets.h"

namespace {

using namespace vexlor::xs;

// One millisecond in nanoseconds, used to scale the steady-clock times.
constexpr std::int64_t msNs = 1'000'000;

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// One service step as the device stream saw it: the reading and what had been written by then.
struct Step {
    // Steady time at which the clock reading returned.
    std::int64_t answeredNs = 0;
    // The reading's observedSourceCount, used as the time the reading dates.
    std::uint64_t datedNs = 0;
    std::uint64_t positionFrames = 0;
    // Frames released to the stream before this reading was taken.
    std::uint64_t writtenFrames = 0;
};

// Wraps every playback stream opened through the session sound server. Each exact, nonzero clock
// reading is recorded together with the frames written up to then. mutex_ and steps_ are mutable
// because openPlaybackStream is const and Logged keeps only a const reference to the server.
class LoggingServer final : public test::SessionServerView {
public:
    std::vector<Step> steps() const {
        std::lock_guard guard(mutex_);
        return steps_;
    }

    std::unique_ptr<SoundPlaybackStream> openPlaybackStream(const std::string& name,
                                                            const Clock& clock) const override {
        return std::make_unique<Logged>(sessionSoundServer().openPlaybackStream(name, clock), *this);
    }

private:
    class Logged final : public test::PassThroughPlaybackStream {
    public:
        Logged(std::unique_ptr<SoundPlaybackStream> inner, const LoggingServer& server)
            : PassThroughPlaybackStream(std::move(inner)), server_(server) {}
        SoundPlaybackClock clockPosition() override {
            const SoundPlaybackClock reading = PassThroughPlaybackStream::clockPosition();
            // Readings that are inexact or still at frame 0 leave no step.
            if (reading.exact && reading.positionFrames > 0) {
                std::lock_guard guard(server_.mutex_);
                server_.steps_.push_back(
                    {steadyNowNs(), reading.observedSourceCount, reading.positionFrames, written_});
            }
            return reading;
        }
        void releaseBuffer(std::uint32_t frameCount) override {
            PassThroughPlaybackStream::releaseBuffer(frameCount);
            // The count grows only after the inner release returns, so a step counts frames
            // already handed to the stream.
            written_ += frameCount;
        }

    private:
        const LoggingServer& server_;
        std::uint64_t written_ = 0;
    };

    mutable std::mutex mutex_;
    mutable std::vector<Step> steps_;
};

// The vector is taken by copy, so sorting leaves the caller's values unchanged. The index is
// fraction·(n−1), truncated: with 101 values, 0.01 picks index 1, the second smallest. An empty
// input gives 0.
double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

// A null pointer gives "none". Any exception not derived from std::exception passes on to the
// caller.
std::string messageOf(const std::exception_ptr& error) {
    if (!error) return "none";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        return caught.what();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("PULSE_SERVER") == nullptr) {
        std::printf("bench_audio_output: skipped, no PULSE_SERVER\n");
        return 0;
    }
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const std::string sink = argc > 2 ? argv[2] : "xs_sink_b";
    // At 10 ms per packet there are 100 packets per second; each packet's time advances by 480
    // frames at 48 kHz.
    const std::uint64_t packets = static_cast<std::uint64_t>(seconds) * 100;

    LoggingServer server;
    const double cpuBefore = cpuSeconds();
    const std::int64_t startNs = steadyNowNs();
    // The output is given a start 5 s from now, the same span the wait below allows.
    ProgramAudioOutput output(sink, startNs + 5'000 * msNs, server);
    // As a receiver does, the stream is read only once the output runs.
    while (!output.isRunning() && !output.failures().failure && steadyNowNs() - startNs < 5'000 * msNs) {
        sleepUntilSteadyNs(steadyNowNs() + msNs);
    }
    const std::int64_t feedNs = steadyNowNs();
    std::atomic<std::uint64_t> admitted{0};
    // Each packet is admitted on its 10 ms step from feedNs. The first throw from admit ends the
    // feeder, so admitted keeps the count of packets that went in.
    std::thread feeder([&] {
        raiseCurrentThreadToAudioPriority();
        for (std::uint64_t index = 0; index < packets; ++index) {
            sleepUntilSteadyNs(feedNs + static_cast<std::int64_t>(index) * 10 * msNs);
            try {
                output.admit(test::audioPacket(index, 48'000 + index * 480));
            } catch (const std::exception&) {
                return;
            }
            admitted = index + 1;
        }
    });
    feeder.join();
    // The stop is requested only after every packet has been fed or the feeder gave up, and join
    // waits for the output to finish.
    output.requestStop();
    output.join();
    const double cpu = cpuSeconds() - cpuBefore;
    const ProgramAudioOutput::Failures failures = output.failures();

    // Margins by the freshest reading, and what keeping the earliest deadline ever derived would have cost.
    std::vector<double> freshMarginsMs;
    std::vector<double> keptEarlierMs;
    double earliestDeadlineNs = 0;
    std::uint64_t earliestAtWritten = 0;
    std::int64_t lowestFreshNs = INT64_MAX;
    std::int64_t lowestKeptNs = INT64_MAX;
    const bool trace = argc > 3 && std::string(argv[3]) == "trace";
    std::size_t stepIndex = 0;
    for (const Step& step : server.steps()) {
        // The deadline is the reading's date plus the play time of the frames written but not yet
        // played. For example, 4800 written and 3840 played leaves 960 frames, which is 20 ms
        // after datedNs.
        const double fresh = static_cast<double>(step.datedNs) +
                             static_cast<double>(step.writtenFrames - step.positionFrames) * 1e9 / 48'000.0;
        // The previous kept deadline is moved forward by the play time of the frames written
        // since; the first step has no earlier deadline and uses fresh. Keeping the smaller of the
        // two yields the earliest deadline ever derived, and it is carried to the next step.
        const double projected =
            earliestAtWritten == 0
                ? fresh
                : earliestDeadlineNs + static_cast<double>(step.writtenFrames - earliestAtWritten) * 1e9 / 48'000.0;
        const double kept = std::min(fresh, projected);
        earliestDeadlineNs = kept;
        earliestAtWritten = step.writtenFrames;
        freshMarginsMs.push_back((fresh - static_cast<double>(step.answeredNs)) / 1e6);
        keptEarlierMs.push_back((fresh - kept) / 1e6);
        lowestFreshNs = std::min(lowestFreshNs, static_cast<std::int64_t>(fresh) - step.answeredNs);
        lowestKeptNs = std::min(lowestKeptNs, static_cast<std::int64_t>(kept) - step.answeredNs);
        // In trace mode only the first 40 steps are printed; stepIndex stops advancing once
        // tracing is off.
        if (trace && stepIndex++ < 40) {
            std::printf("  step at %8.3f ms (dated %8.3f): position %6llu written %6llu margin %6.2f kept %6.2f ms\n",
                        (step.answeredNs - feedNs) / 1e6, (static_cast<double>(step.datedNs) - feedNs) / 1e6,
                        static_cast<unsigned long long>(step.positionFrames),
                        static_cast<unsigned long long>(step.writtenFrames), (fresh - step.answeredNs) / 1e6,
                        (kept - step.answeredNs) / 1e6);
        }
    }
    std::printf("bench_audio_output: %d s on %s, %llu of %llu packets admitted, %zu service steps\n", seconds,
                sink.c_str(), static_cast<unsigned long long>(admitted.load()),
                static_cast<unsigned long long>(packets), freshMarginsMs.size());
    std::printf("  failure: %s\n", messageOf(failures.failure).c_str());
    // The CPU is divided by the requested seconds, not by the audio actually played.
    std::printf("  CPU per second of audio: %.1f ms (whole process)\n", cpu * 1e3 / seconds);
    std::printf("  margin at each step, freshest reading: p1 %.1f  p50 %.1f  min %.2f ms\n",
                percentile(freshMarginsMs, 0.01), percentile(freshMarginsMs, 0.5), lowestFreshNs / 1e6);
    std::printf("  earliest-ever deadline ahead of it by: p50 %.2f  p99 %.2f  max %.2f ms (margin then min %.2f)\n",
                percentile(keptEarlierMs, 0.5), percentile(keptEarlierMs, 0.99), percentile(keptEarlierMs, 1.0),
                lowestKeptNs / 1e6);
    // The exit status is 1 only when the output recorded a failure.
    return failures.failure ? 1 : 0;
}
