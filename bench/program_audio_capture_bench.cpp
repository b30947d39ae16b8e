// Program audio capture on the session's sound server: the CPU it costs per second of captured audio
// (the whole process: the capture thread and the client library's threads), and how late each packet
// reaches the consumer after its time. Loopback of a sink while a numbered signal plays into it.
//   bench_audio_capture [seconds] [sink] [idle]   (needs PULSE_SERVER; ./run.sh bench starts a server)
// With "idle", nothing plays: the keeper's silence alone, and the CPU is the capture's own.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/program_audio_capture.h"
#include "support/pulse_player.h"

namespace {

// CPU seconds of each thread of the process, by name, to show where the cost lies.
void printThreadCpu() {
    const long ticks = sysconf(_SC_CLK_TCK);
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const std::size_t open = line.find('(');
        const std::size_t close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        unsigned long long user = 0;
        unsigned long long system = 0;
        for (int index = 3; index <= 15 && rest >> field; ++index) {
            if (index == 14) user = std::stoull(field);
            if (index == 15) system = std::stoull(field);
        }
        std::printf("    thread %-16s %6.0f ms\n", line.substr(open + 1, close - open - 1).c_str(),
                    static_cast<double>(user + system) * 1e3 / static_cast<double>(ticks));
    }
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int run(int argc, char** argv) {
    using namespace vexlor::xs;
    if (std::getenv("PULSE_SERVER") == nullptr) {
        std::printf("bench_audio_capture: skipped, no PULSE_SERVER\n");
        return 0;
    }
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const std::string sink = argc > 2 ? argv[2] : "xs_sink_a";
    const bool idle = argc > 3 && std::string(argv[3]) == "idle";

    std::mutex mutex;
    std::vector<std::int64_t> latenessNs;
    std::uint64_t frames = 0;
    const std::uint64_t epoch100ns = sourceClock100ns(systemClock(), "clock", "clock");
    std::unique_ptr<test::PulsePlayer> player;
    if (!idle) player = std::make_unique<test::PulsePlayer>(sink, static_cast<std::uint64_t>(seconds + 2) * 48'000);
    ProgramAudioCapture capture(sink, true, epoch100ns, [&](CapturedProgramAudio packet) {
        const std::int64_t due = static_cast<std::int64_t>(epoch100ns * 100 + packet.sourceTimeNs);
        std::lock_guard lock(mutex);
        latenessNs.push_back(systemClock().steadyNs() - due);
        frames += packet.frameCount;
    });
    const auto begin = std::chrono::steady_clock::now();
    while (!capture.isRunning() && std::chrono::steady_clock::now() - begin < std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double settleMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    capture.throwIfFailed();
    std::uint64_t framesBefore = 0;
    {
        std::lock_guard lock(mutex);
        framesBefore = frames;
        latenessNs.clear();
    }
    const double cpuBefore = cpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu = cpuSeconds() - cpuBefore;
    printThreadCpu();
    capture.stop();

    std::lock_guard lock(mutex);
    std::sort(latenessNs.begin(), latenessNs.end());
    const auto at = [&](double q) {
        return latenessNs.empty() ? 0.0 : latenessNs[static_cast<std::size_t>(q * (latenessNs.size() - 1))] / 1e6;
    };
    const double audioSeconds = static_cast<double>(frames - framesBefore) / 48'000.0;
    std::printf(
        "bench_audio_capture: sink %s, %.2f s of audio in %zu packets, settled in %.0f ms\n"
        "  cpu per second of audio: %.2f ms (the whole process%s)\n"
        "  release lateness after the packet's time: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
        sink.c_str(), audioSeconds, latenessNs.size(), settleMs, audioSeconds > 0 ? cpu * 1e3 / audioSeconds : 0.0,
        idle ? "" : ", with the player of the signal", at(0.5), at(0.99), at(1.0));
    return 0;
}

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::printf("bench_audio_capture: the capture failed: %s\n", error.what());
        return 1;
    }
}
