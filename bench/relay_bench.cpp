// The publish command as a whole process: raw relay throughput (file to file, and between two workers
// over SRT and TCP on loopback) with the CPU time of every worker involved, and how regularly frame
// mode releases 60 fps frames, timed by a TCP peer that notes when each frame starts to arrive.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "wire/vxlf_frame.h"
#include "wire/wire_test_frames.h"

// Declared so that posix_spawn hands this process's environment to each worker it starts.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using vexlor::xs::steadyNowNs;

// 256 << 20 is 268,435,456 bytes (256 MiB), the input of the file-to-file run.
constexpr std::uint64_t kRawFileBytes = 256ull << 20;
// 128 MiB, the input sent over each loopback run.
constexpr std::uint64_t kLoopbackBytes = 128ull << 20;
// The same constant is written into the SRT sender's target and subtracted from the measured span,
// so changing it keeps both sides in step.
constexpr std::uint64_t kSrtCloseDelayMs = 300;

// Owns a private temporary directory made from a mkdtemp pattern and removes it with everything in
// it on destruction.
class BenchDir {
public:
    BenchDir() {
        // mkdtemp rewrites the trailing XXXXXX inside the string's own buffer, so the pattern
        // becomes the real directory path.
        std::string pattern = (fs::temp_directory_path() / "xs-relay-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~BenchDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

// Created on first use and destroyed at program exit, so every benchmark shares one directory and
// the noise files written into it persist across iterations and benchmarks.
BenchDir& benchDir() {
    static BenchDir dir;
    return dir;
}

// Reuses an existing file whose size already matches. Only the size is checked, so a file of the
// right length but other content is kept.
void writeNoiseFile(const fs::path& path, std::uint64_t bytes) {
    if (fs::exists(path) && fs::file_size(path) == bytes) {
        return;
    }
    std::ofstream output(path, std::ios::binary | std::ios::trunc);
    // 1 << 17 words of 8 bytes, so each block is 1 MiB.
    std::vector<std::uint64_t> block(1 << 17);
    // A fixed seed with xorshift steps makes every run write the same bytes.
    std::uint64_t state = 0x243F6A8885A308D3ull;
    for (std::uint64_t written = 0; written < bytes; written += block.size() * 8) {
        for (auto& word : block) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        // The last block is cut to what remains. For 256 MiB and 128 MiB, which are whole
        // multiples of 1 MiB, no cut occurs.
        output.write(reinterpret_cast<const char*>(block.data()),
                     static_cast<std::streamsize>(std::min<std::uint64_t>(block.size() * 8, bytes - written)));
    }
}

// Wraps the given members in braces. Callers must pass members that are already valid JSON, and
// the file is truncated on each call.
void writeTarget(const fs::path& path, const std::string& members) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "{" << members << "}";
}

// Spawns the worker as "publish --target-json <path>" with its stdout sent to summary, and returns
// the pid without waiting for it.
pid_t startWorker(const fs::path& target, const fs::path& summary = "/dev/null") {
    const std::string binary = XS_WORKER_BINARY;
    const std::string targetText = target.string();
    // const_cast is needed because argv takes char*. The strings pointed at are locals that live
    // until posix_spawn has returned.
    std::vector<char*> argv = {const_cast<char*>(binary.c_str()), const_cast<char*>("publish"),
                               const_cast<char*>("--target-json"), const_cast<char*>(targetText.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string summaryText = summary.string();
    // fd 1 of the child is opened before exec and truncated, so each run's summary replaces the
    // last.
    posix_spawn_file_actions_addopen(&actions, 1, summaryText.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t child = 0;
    // posix_spawn reports failure through its return value, not errno. A nonzero result means no
    // child exists.
    const int failed = posix_spawn(&child, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        throw std::runtime_error("cannot start the worker");
    }
    return child;
}

// Blocks until the child ends. It returns the exit status, or 128 when the child did not exit
// normally (for example, when killed by a signal); every caller treats that as failure.
int waitWorker(pid_t child) {
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// RUSAGE_CHILDREN covers only children already reaped. Callers therefore read it before spawning
// and again after waiting for every worker of the iteration.
double childCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    // User and system seconds and microseconds are summed separately. A microsecond sum above 1e6
    // is still correct after the division.
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A socket bound to a free port of 127.0.0.1; the port is stored in port.
int bindLoopback(int socketType, int& port) {
    // The zeroed address leaves the port at 0, so bind picks a free one and getsockname reads it
    // back.
    const int fd = ::socket(AF_INET, socketType, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The fd check comes first, so bind and getsockname are never called on a failed socket.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("no free loopback port");
    }
    port = ntohs(address.sin_port);
    return fd;
}

// The socket is closed at once, so the port is free only until something else takes it before the
// worker binds it.
int unusedPort(int socketType) {
    int port = 0;
    ::close(bindLoopback(socketType, port));
    return port;
}

// Reports decimal MB/s and CPU seconds per 10^9 bytes. For example, 0.5 CPU seconds over 128 MiB
// (0.134 GB) gives about 3.73.
void reportThroughput(benchmark::State& state, double seconds, double cpuSeconds, std::uint64_t bytes) {
    state.SetIterationTime(seconds);
    state.counters["MB/s"] = static_cast<double>(bytes) / 1e6 / seconds;
    state.counters["cpu_s_per_GB"] = cpuSeconds / (static_cast<double>(bytes) / 1e9);
}

// One worker copies raw.bin to file.out. The timed span runs from spawn to exit, so process
// start-up is included.
void BM_RawRelayFileToFile(benchmark::State& state) {
    const fs::path input = benchDir() / "raw.bin";
    writeNoiseFile(input, kRawFileBytes);
    const fs::path target = benchDir() / "file.json";
    writeTarget(target, "\"inputPath\":\"" + input.string() + "\",\"outputPath\":\"" +
                            (benchDir() / "file.out").string() + "\"");
    for (auto _ : state) {
        const double cpuBefore = childCpuSeconds();
        const std::int64_t start = steadyNowNs();
        // A nonzero exit stops the whole benchmark, not just this iteration.
        if (waitWorker(startWorker(target)) != 0) {
            state.SkipWithError("publish failed");
            return;
        }
        reportThroughput(state, static_cast<double>(steadyNowNs() - start) / 1e9, childCpuSeconds() - cpuBefore,
                         kRawFileBytes);
    }
}

// Args: transport (0 TCP, 1 SRT) and the sender's maxBytesPerSecond (0 unlimited). Live SRT would drop
// packets it cannot recover within its latency on a busy machine, so both ends turn that drop off: the
// figure is the rate at which every byte arrives. A sender without a ceiling overruns SRT's flow window
// until a write exceeds its budget. The sender listens; the time runs from the receiver's start to its
// end, less the sender's close delay that SRT needs to deliver its last packets.
void BM_RawRelayLoopback(benchmark::State& state) {
    // 1 selects SRT, and any other value selects TCP.
    const bool srt = state.range(0) == 1;
    const std::int64_t maxBytesPerSecond = state.range(1);
    state.SetLabel(srt ? "srt" : "tcp");
    const fs::path input = benchDir() / "loopback.bin";
    writeNoiseFile(input, kLoopbackBytes);
    for (auto _ : state) {
        // A fresh port is taken each iteration, probed with UDP for SRT and TCP otherwise.
        const std::string base = std::string(srt ? "srt" : "tcp") +
                                 "://127.0.0.1:" + std::to_string(unusedPort(srt ? SOCK_DGRAM : SOCK_STREAM));
        const std::string senderOptions = srt ? "?mode=listener&tlpktdrop=0" : "?listen=1";
        const std::string receiverOptions = srt ? "?tlpktdrop=0" : "";
        const fs::path sendTarget = benchDir() / "send.json";
        const fs::path receiveTarget = benchDir() / "receive.json";
        // The maxBytesPerSecond member is written only when positive, so 0 leaves the sender
        // without a ceiling.
        writeTarget(sendTarget,
                    "\"inputPath\":\"" + input.string() + "\",\"outputUrl\":\"" + base + senderOptions +
                        "\",\"closeDelayMs\":" + std::to_string(srt ? kSrtCloseDelayMs : 0) +
                        (maxBytesPerSecond > 0 ? ",\"maxBytesPerSecond\":" + std::to_string(maxBytesPerSecond) : ""));
        writeTarget(receiveTarget, "\"inputUrl\":\"" + base + receiverOptions + "\",\"outputPath\":\"" +
                                       (benchDir() / "loopback.out").string() + "\"");
        const double cpuBefore = childCpuSeconds();
        const pid_t sender = startWorker(sendTarget);
        // Gives the sender time to start listening before the receiver connects. The start time is
        // taken afterwards, so this wait is not counted.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const std::int64_t start = steadyNowNs();
        const int received = waitWorker(startWorker(receiveTarget));
        const std::int64_t end = steadyNowNs();
        // The sender is reaped after the end time is taken but before the second CPU reading, so
        // its CPU time is counted and its exit does not stretch the span.
        const int sent = waitWorker(sender);
        // Only the output's size is checked, which shows that every byte arrived but not that the
        // bytes match.
        if (received != 0 || sent != 0 || fs::file_size(benchDir() / "loopback.out") != kLoopbackBytes) {
            state.SkipWithError("relay failed");
            return;
        }
        // For example, a measured SRT span of 1.8 s is reported as 1.5 s.
        const double closeDelaySeconds = srt ? static_cast<double>(kSrtCloseDelayMs) / 1e3 : 0.0;
        reportThroughput(state, static_cast<double>(end - start) / 1e9 - closeDelaySeconds,
                         childCpuSeconds() - cpuBefore, kLoopbackBytes);
    }
}

// 600 frames of 259,200 bytes (1080p at 1 bit per pixel) at 60 fps into a TCP peer of this process,
// which notes when each frame starts to arrive; the worker's summary adds its own longest distance.
void BM_FramePacing60fps(benchmark::State& state) {
    // 600 frames at 60 fps take about 10 s per iteration.
    constexpr std::uint64_t kFrames = 600;
    constexpr std::size_t kPayloadBytes = 259'200;
    const fs::path input = benchDir() / "frames.vxlf";
    {
        std::ofstream output(input, std::ios::binary | std::ios::trunc);
        // Every payload byte is the same value, since only timing is measured.
        const std::vector<std::uint8_t> payload(kPayloadBytes, 0x5A);
        for (std::uint64_t id = 1; id <= kFrames; ++id) {
            // Each frame takes the tests' valid header for its id, with only the fps numerator
            // changed to 60.
            vexlor::xs::VxlfFrameHeader header = vexlor::xs::test::validFrameHeader(id);
            header.fpsNumerator = 60;
            const auto frame = vexlor::xs::encodeVxlfFrame(header, payload);
            output.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
        }
    }
    // The size of one frame on the wire. Boundary detection below relies on every received frame
    // having exactly this size.
    const std::uint64_t frameBytes = kPayloadBytes + vexlor::xs::vxlfHeaderBytes;

    for (auto _ : state) {
        int port = 0;
        // The listener is bound and listening before the worker starts, so the worker can connect
        // immediately. The backlog is 1 because only one connection is expected.
        const int listener = bindLoopback(SOCK_STREAM, port);
        ::listen(listener, 1);
        const fs::path target = benchDir() / "pacing.json";
        writeTarget(target, "\"inputPath\":\"" + input.string() + "\",\"outputUrl\":\"tcp://127.0.0.1:" +
                                std::to_string(port) + "\",\"framePacing\":true");
        const fs::path summary = benchDir() / "pacing-summary.json";
        // The worker's stdout becomes the summary read after the run.
        const pid_t worker = startWorker(target, summary);
        // Blocks until the worker connects.
        const int connection = ::accept(listener, nullptr, nullptr);
        std::vector<std::int64_t> frameStarts;
        std::vector<char> buffer(1 << 20);
        std::uint64_t received = 0;
        while (true) {
            const ssize_t count = ::recv(connection, buffer.data(), buffer.size(), 0);
            // 0 means the worker closed the connection, and a negative count is an error. Either
            // ends the read loop.
            if (count <= 0) {
                break;
            }
            const std::int64_t now = steadyNowNs();
            // Every frame whose first byte is in this read started arriving now.
            for (std::uint64_t next = (received + frameBytes - 1) / frameBytes * frameBytes;
                 next < received + static_cast<std::uint64_t>(count); next += frameBytes) {
                frameStarts.push_back(now);
            }
            received += static_cast<std::uint64_t>(count);
        }
        ::close(connection);
        ::close(listener);
        // Exit code 65 only says that a stall beyond 6 intervals happened; the distances show it.
        const int exitCode = waitWorker(worker);
        // Any exit other than 0 or 65, or any frame count other than 600, stops the benchmark.
        if ((exitCode != 0 && exitCode != 65) || frameStarts.size() != kFrames) {
            state.SkipWithError("paced relay failed");
            return;
        }
        // 600 starts give 599 distances.
        std::vector<double> distancesMs;
        for (std::size_t i = 1; i < frameStarts.size(); ++i) {
            distancesMs.push_back(static_cast<double>(frameStarts[i] - frameStarts[i - 1]) / 1e6);
        }
        // Sorted so that percentiles are read by index. With 599 distances, the median is index
        // 299 and p99 is index 593.
        std::sort(distancesMs.begin(), distancesMs.end());
        // The first-to-last start span. Ideal pacing gives 599 / 60, about 9.98 s.
        state.SetIterationTime(static_cast<double>(frameStarts.back() - frameStarts.front()) / 1e9);
        state.counters["median_ms"] = distancesMs[distancesMs.size() / 2];
        state.counters["p99_ms"] = distancesMs[distancesMs.size() * 99 / 100];
        state.counters["max_ms"] = distancesMs.back();
        state.counters["min_ms"] = distancesMs.front();
        // The worker's own measure of the longest distance between its write starts.
        std::ifstream summaryText(summary);
        const std::string json((std::istreambuf_iterator<char>(summaryText)), std::istreambuf_iterator<char>());
        const std::string key = "\"maxOutputInterFrameUs\":";
        // A plain text search rather than a JSON parse. stod reads the number after the key and
        // stops at the next non-numeric character. If the key is missing, the counter is left out.
        const std::size_t at = json.find(key);
        if (at != std::string::npos) {
            // The key's value is divided by 1e3 to report milliseconds.
            state.counters["worker_max_ms"] = std::stod(json.substr(at + key.size())) / 1e3;
        }
    }
}

}  // namespace

// Three fixed iterations, timed by SetIterationTime because of UseManualTime.
BENCHMARK(BM_RawRelayFileToFile)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
// Two cases: TCP without a ceiling, and SRT capped at 25,000,000 bytes/s. The cap means SRT needs
// at least about 5.4 s for 128 MiB.
BENCHMARK(BM_RawRelayLoopback)
    ->Args({0, 0})
    ->Args({1, 25'000'000})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
// One iteration, since each one already lasts about 10 s.
BENCHMARK(BM_FramePacing60fps)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
